// The ISO 13616 check of an IBAN candidate (MOD 97-10 of ISO 7064).
#pragma once

#include <string_view>

namespace quorvi::dlp {

// ASCII white space removed and lower case raised, 15 to 34 characters beginning with two
// letters, and the rearranged digit string leaves 1 modulo 97. Never an error: a candidate
// that cannot be read as an IBAN is invalid.
bool iban_valid(std::string_view candidate);

}  // namespace quorvi::dlp
