// The release keys this launcher trusts, as the build names them.
#include "release/signed_answer.hpp"

namespace kestro::release {

const char* const RELEASE_PUBLIC_KEYS = KESTRO_RELEASE_PUBLIC_KEYS_TEXT;

}  // namespace kestro::release
