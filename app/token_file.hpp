#pragma once

#include <string>

namespace zqk {

// The token that HTTP control clients must show, from the first line of the file at path.
// The file must be the user's own (or root's, as a cluster's secrets are) and no one else's to
// read or change; the token must be 16 to 4096 visible ASCII characters. Throws
// std::runtime_error naming the file and what is wrong.
std::string ReadTokenFile(const std::string& path);

// The first line of text, checked as ReadTokenFile checks it; subject names the file.
std::string TokenFromText(const std::string& subject, std::string text);

}  // namespace zqk
