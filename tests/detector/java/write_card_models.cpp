// Writes the hand-built card models the Java tests load: <dir>/upright,
// <dir>/turned and <dir>/corrupt (the upright model cut in half).
#include <stdio.h>
#include <sys/stat.h>
#include <string>
#include "CardModels.hpp"

namespace {
// The mkdir result is ignored because the directory may already exist; a real failure shows up in
// fopen. The file is closed even after a short write, and fclose counts because buffered bytes may
// fail only then.
bool write(const std::string& dir, const std::vector<uint8_t>& bytes) {
    mkdir(dir.c_str(), 0755);
    FILE* f = fopen((dir + "/CardDetection.kvx").c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    mkdir(root.c_str(), 0755);
    kvxtest::CardModelParams turned;
    turned.classBias = {0, 4, 0, 0};
    std::vector<uint8_t> corrupt = kvxtest::buildCardModel();
    corrupt.resize(corrupt.size() / 2);
    // The && chain stops at the first failure, leaving the models already written in place and the
    // later ones unwritten.
    const bool ok = write(root + "/upright", kvxtest::buildCardModel()) &&
                    write(root + "/turned", kvxtest::buildCardModel(turned)) && write(root + "/corrupt", corrupt);
    if (!ok) {
        fprintf(stderr, "can't write the models into %s\n", root.c_str());
        return 1;
    }
    return 0;
}
