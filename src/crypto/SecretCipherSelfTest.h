// The known-answer test of the secret-key ciphers, run by the provider's
// algorithm self-test.
#pragma once

// DES, RC2, RC4 and AES-128 each encrypt a fixed block through the cipher
// engine, the result is compared with its known answer and decrypted back;
// true when every cipher passed.
bool SecretCipherSelfTest();
