// The fuzz targets' AddressSanitizer settings (the environment's ASAN_OPTIONS still win). A
// quarantine of 16 MiB, not the usual 256: an input frees far less than that, so a use after
// free within an input is still caught, while the memory freed comes back soon enough to stay
// mapped and in the cache. With 256 every input's allocations landed on fresh pages, and the
// poll step and control targets spent a third to a half of their time there.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}
