#include "support/zip_builder.h"

#include <gtest/gtest.h>
#include <zip.h>

namespace corvida::testing {

void WriteZip(const std::filesystem::path& path, const std::vector<ZipFileEntry>& entries) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr) << code;
  for (const ZipFileEntry& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    ASSERT_NE(src, nullptr);
    const zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(src);
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(z);
    ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, e.mode << 16), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace corvida::testing
