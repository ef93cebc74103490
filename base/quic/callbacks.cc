/*
 * Builds the callback table a QUIC client hands to ngtcp2. Handshake data, packet protection, key
 * updates and Retry go to ngtcp2's crypto helpers, while random bytes and new connection IDs come
 * from the two functions here, both drawing on crypto::RandomBytes. Callers add or replace entries
 * in their own copy.
 */
#include "base/quic/callbacks.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <cstring>

#include "base/crypto/random.h"

namespace velmar::quic {

namespace {

void Rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  // The system's source does not fail for these sizes; zeros would only weaken padding and
  // PATH_CHALLENGE data, never keys (GnuTLS makes those).
  if (crypto::RandomBytes({dest, len})) std::memset(dest, 0, len);
}

int GetNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                       void*) {
  // Unlike in Rand, a failed draw fails the callback: a zeroed ID or reset token would be
  // predictable.
  if (crypto::RandomBytes({cid->data, cidlen})) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (crypto::RandomBytes({token, NGTCP2_STATELESS_RESET_TOKENLEN})) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

}  // namespace

ngtcp2_callbacks ClientCallbacks() {
  // Entries not set below stay null, which ngtcp2 takes as absent for its optional callbacks.
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &Rand;
  cb.get_new_connection_id = &GetNewConnectionID;
  return cb;
}

}  // namespace velmar::quic
