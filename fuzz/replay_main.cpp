// Replays every file of a corpus folder (or a file given by name) through
// LLVMFuzzerTestOneInput, so the fuzz targets' findings and seeds stay covered
// by the ordinary test run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s corpus-folder-or-file...\n", argv[0]);
        return 2;
    }
    int files = 0;
    for (int a = 1; a < argc; ++a) {
        auto replay = [&](const std::filesystem::path& path) {
            std::ifstream in(path, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++files;
        };
        std::error_code ec;
        if (std::filesystem::is_regular_file(argv[a], ec)) {
            replay(argv[a]);
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(argv[a], ec)) {
            if (entry.is_regular_file()) replay(entry.path());
        }
        if (ec) {
            std::fprintf(stderr, "cannot list %s: %s\n", argv[a], ec.message().c_str());
            return 1;
        }
    }
    std::printf("replayed %d inputs\n", files);
    return files > 0 ? 0 : 1;
}
