#include <fstream>
#include <sstream>
#include <stdexcept>

#include "token_file.hpp"

namespace zqk {

// The file's access list is the user's to keep: Windows has no owner-only mode bits to check.
std::string ReadTokenFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("control token file " + path + ": cannot be opened");
    std::ostringstream text;
    text << file.rdbuf();
    return TokenFromText(path, text.str());
}

}  // namespace zqk
