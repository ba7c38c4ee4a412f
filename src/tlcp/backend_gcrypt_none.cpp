// Builds without libgcrypt (VORN_TLCP_GCRYPT off, as on Windows): every operation stays on
// OpenSSL.
#include "tlcp/backend.h"

namespace vorn::tlcp {

const CryptoOps* gcrypt_ops() { return nullptr; }

}  // namespace vorn::tlcp
