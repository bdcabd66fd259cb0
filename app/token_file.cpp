/*
 * Takes a token from the text of a file and checks it before handing it back, throwing on the
 * first check that fails.
 */
#include <algorithm>
#include <stdexcept>

#include "token_file.hpp"

namespace zqk {

std::string TokenFromText(const std::string& subject, std::string text) {
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) text.pop_back();
    const auto fault = [&](const std::string& what) {
        return std::runtime_error("control token file " + subject + ": " + what);
    };
    if (text.size() < 16) throw fault("the token on its first line is shorter than 16 characters");
    if (text.size() > 4096)
        throw fault("the token on its first line is longer than 4096 characters");
    // Where char is signed, bytes above 127 are negative and fail the first comparison; where it
    // is unsigned, they fail the second.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 127; })) {
        throw fault("the token holds a space or a character that is not visible ASCII");
    }
    return text;
}

}  // namespace zqk
