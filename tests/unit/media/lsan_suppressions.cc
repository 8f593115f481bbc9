// The HEVC encoder behind libheif (x265), used only to make HEIC fixtures,
// keeps one allocation for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265\n"; }
