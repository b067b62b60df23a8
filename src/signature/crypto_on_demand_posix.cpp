// libcrypto's functions that the digests and the signature check call, opened
// with the first of them (see platform/on_demand_library.hpp). KESTRO_CRYPTO_LIBRARY
// names the library file.
#include <openssl/evp.h>

#include "platform/on_demand_library.hpp"

namespace {
// Routes a fixed set of EVP functions through one shared library object, so that the digests and
// the signature check can keep calling them by their OpenSSL names.
kestro::platform::OnDemandLibrary crypto_library(KESTRO_CRYPTO_LIBRARY);
}  // namespace

// Fills in the library, so an entry states only the function. params declares the parameters and
// args repeats their names in the same order for the call; the parentheses keep their commas
// within one macro argument.
#define KESTRO_CRYPTO(result, name, params, args) KESTRO_ON_DEMAND_FUNCTION(crypto_library, result, name, params, args)

// Result and parameter types must agree with the declarations in evp.h. A further EVP function
// needs its own entry to be opened this way.
KESTRO_CRYPTO(EVP_MD_CTX*, EVP_MD_CTX_new, (), ())
KESTRO_CRYPTO(void, EVP_MD_CTX_free, (EVP_MD_CTX * context), (context))
KESTRO_CRYPTO(const EVP_MD*, EVP_sha256, (), ())
KESTRO_CRYPTO(int, EVP_DigestInit_ex, (EVP_MD_CTX * context, const EVP_MD* type, ENGINE* engine),
              (context, type, engine))
KESTRO_CRYPTO(int, EVP_DigestUpdate, (EVP_MD_CTX * context, const void* data, size_t size), (context, data, size))
KESTRO_CRYPTO(int, EVP_DigestFinal_ex, (EVP_MD_CTX * context, unsigned char* digest, unsigned int* size),
              (context, digest, size))
KESTRO_CRYPTO(EVP_PKEY*, EVP_PKEY_new_raw_public_key, (int type, ENGINE* engine, const unsigned char* key, size_t size),
              (type, engine, key, size))
KESTRO_CRYPTO(void, EVP_PKEY_free, (EVP_PKEY * key), (key))
KESTRO_CRYPTO(int, EVP_DigestVerifyInit,
              (EVP_MD_CTX * context, EVP_PKEY_CTX** key_context, const EVP_MD* type, ENGINE* engine, EVP_PKEY* key),
              (context, key_context, type, engine, key))
KESTRO_CRYPTO(int, EVP_DigestVerify,
              (EVP_MD_CTX * context, const unsigned char* signature, size_t signature_size, const unsigned char* data,
               size_t data_size),
              (context, signature, signature_size, data, data_size))
