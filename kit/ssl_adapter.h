#pragma once
// Process-wide TLS library set-up. OpenSSL 3 initialises itself and cleans up
// at exit, so these calls only make sure it is ready; any thread.
namespace talk_base {

// False when OpenSSL cannot be initialised.
bool InitializeSSL();
// Always true: nothing is bound to threads.
bool InitializeSSLThread();
// Always true: OpenSSL frees its state at process exit.
bool CleanupSSL();

}  // namespace talk_base
