// The own encrypted channel's login ("~ssl~"): the RSA key exchange, the enciphered login text and
// the switch of both directions to the Turing keystream belong to the encrypted-channel code,
// which replaces this file. Until it does, an "ssl" connect sends nothing and fails, so that no
// login ever goes out unprotected in a mode that promised protection.
#include "client/login.h"

namespace vorn::client {

bool login_own_channel(Connection*, const LoginValues&) { return false; }

}  // namespace vorn::client
