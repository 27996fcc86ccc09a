/*
 * Readies OpenSSL with its error strings loaded; the thread and cleanup calls have nothing to do.
 */
#include "kit/ssl_adapter.h"

#include <openssl/ssl.h>

namespace talk_base {

bool InitializeSSL() { return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1; }

bool InitializeSSLThread() { return true; }

bool CleanupSSL() { return true; }

}  // namespace talk_base
