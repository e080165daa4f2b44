// The seed replay driver: a fuzz target's entry called once per input, without
// libFuzzer, so every target also builds with g++ in the sanitizer build and its seeds
// run as a test. Arguments are folders (every regular file in it, in name order) or
// files. Each input is handed in a heap block of exactly its size, as the fuzzer hands
// it, so a read past its end is the sanitizer's finding. Exit status 0 when every
// input ran; 1 when the entry returned something libFuzzer does not accept (0, or -1
// for an input not to keep) or an input could not be read; 2 when there was no input.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

void AddInputs(const std::string& path, std::vector<std::string>& inputs) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    inputs.push_back(path);  // reported as unreadable when its turn comes
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    inputs.push_back(path);
    return;
  }
  std::vector<std::string> names;
  if (DIR* const dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (stat((path + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) inputs.push_back(path + "/" + name);
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) (void)LLVMFuzzerInitialize(&argc, &argv);  // libFuzzer ignores it too
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) AddInputs(argv[i], inputs);
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s SEED_FOLDER_OR_FILE...: no input to replay\n", argv[0]);
    return 2;
  }
  for (const std::string& input : inputs) {
    std::ifstream file(input, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 1;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), block.get());
    std::printf("replaying %s (%zu bytes)\n", input.c_str(), bytes.size());
    std::fflush(stdout);
    const int result = LLVMFuzzerTestOneInput(block.get(), bytes.size());
    if (result != 0 && result != -1) {
      std::fprintf(stderr, "%s: the entry returned %d\n", input.c_str(), result);
      return 1;
    }
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
