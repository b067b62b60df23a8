// Compiles: kestro-release sees the launcher's digest and version rule it links.
#include "crypto/sha256.hpp"
#include "domain/launcher_version.hpp"
#include "signature/answer_signature.hpp"
#include "text/decimal.hpp"
