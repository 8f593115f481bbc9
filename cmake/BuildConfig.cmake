# Build settings: every value the program treats as fixed at build time lives
# here and reaches the code only through the generated build_config.h.
# Override any of them with -D<NAME>=<value> when configuring.

set(CORVIDA_ENVIRONMENT "production" CACHE STRING "Build environment: development or production")
set_property(CACHE CORVIDA_ENVIRONMENT PROPERTY STRINGS development production)

# Production service endpoints.
set(CORVIDA_PROD_BASE_API "https://api.corvida.app" CACHE STRING "")
set(CORVIDA_PROD_WRENFETCH_API "https://api.wrenfetch.com" CACHE STRING "")
set(CORVIDA_PROD_WEBSITE "https://corvida.app" CACHE STRING "")
# Development service endpoints.
set(CORVIDA_DEV_BASE_API "https://api-dev.corvida.app" CACHE STRING "")
set(CORVIDA_DEV_WRENFETCH_API "https://api-dev.wrenfetch.com" CACHE STRING "")
set(CORVIDA_DEV_WEBSITE "https://dev.corvida.app" CACHE STRING "")
# Shared by both environments.
set(CORVIDA_SENTRY_DSN "https://5f0c3b1e9a2d4c8b8e7f6a5b4c3d2e1f@o4507311.ingest.sentry.io/4507311" CACHE STRING "")
set(CORVIDA_APTABASE_ID "A-EU-4831902756" CACHE STRING "")
set(CORVIDA_APTABASE_URL "https://aptabase.corvida.app" CACHE STRING "Usage-analytics endpoint (Aptabase event API)")

# Store pages of the companion extension; empty while it is not published
# there (the program then copies its own copy out for "Load unpacked").
set(CORVIDA_CHROME_STORE_URL "" CACHE STRING "Chrome Web Store page of the companion extension")
set(CORVIDA_EDGE_STORE_URL "" CACHE STRING "Edge Add-ons page of the companion extension")

# Secrets shared with the API service and the preferences file format.
set(CORVIDA_SIGNING_SECRET "c0rV1dAs1g" CACHE STRING "10-character API signing secret")
set(CORVIDA_USER_RECORD_KEY "Cv8#qL2!mZ5^tR7x" CACHE STRING "16-byte AES key of the stored user record")

string(LENGTH "${CORVIDA_SIGNING_SECRET}" _len)
if(NOT _len EQUAL 10)
  message(FATAL_ERROR "CORVIDA_SIGNING_SECRET must be 10 characters")
endif()
string(LENGTH "${CORVIDA_USER_RECORD_KEY}" _len)
if(NOT _len EQUAL 16)
  message(FATAL_ERROR "CORVIDA_USER_RECORD_KEY must be 16 bytes")
endif()
if(NOT CORVIDA_ENVIRONMENT MATCHES "^(development|production)$")
  message(FATAL_ERROR "CORVIDA_ENVIRONMENT must be development or production")
endif()

# The program that installs a downloaded package of a new version; the
# package's path is appended. A ";"-separated list (no shell).
set(CORVIDA_INSTALLER_COMMAND "pkexec;apt-get;install;-y" CACHE STRING "Installer command for a downloaded .deb")
string(REPLACE ";" "\", \"" CORVIDA_INSTALLER_ARGV "${CORVIDA_INSTALLER_COMMAND}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/installer_config.h.in
               ${PROJECT_BINARY_DIR}/generated/corvida/installer_config.h @ONLY)

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_config.h.in
               ${PROJECT_BINARY_DIR}/generated/corvida/build_config.h @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/resources/project.json.in
               ${PROJECT_BINARY_DIR}/generated/project.json @ONLY)
