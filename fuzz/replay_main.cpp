// Replays corpus files through a fuzz target without libFuzzer, so every
// ordinary build and test run goes over the committed seeds.
// usage: replay-TARGET FILE_OR_DIRECTORY...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

// A target that cannot run here says why; empty when it can.
extern "C" __attribute__((weak)) const char *revozavoz_fuzz_unavailable() { return ""; }

namespace {

// What CTest takes for a skip (SKIP_RETURN_CODE).
constexpr int skipped = 77;

int replay(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
        return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
        return 2;
    }
    const std::string reason = revozavoz_fuzz_unavailable();
    if (!reason.empty()) {
        const char *required = std::getenv("REVOZAVOZ_REQUIRE_EMULATOR");
        std::fprintf(stderr, "replay: %s\n", reason.c_str());
        return required != nullptr && std::strcmp(required, "1") == 0 ? 1 : skipped;
    }
    int failed = 0;
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path root = argv[i];
        std::error_code error;
        if (std::filesystem::is_directory(root, error)) {
            for (const auto &entry : std::filesystem::directory_iterator(root)) {
                if (!entry.is_regular_file()) continue;
                failed |= replay(entry.path());
                ++replayed;
            }
        } else {
            failed |= replay(root);
            ++replayed;
        }
    }
    std::printf("replay: %zu inputs\n", replayed);
    return failed != 0 || replayed == 0 ? 1 : 0;
}
