# Window shell build settings: the update signing key, the Windows resource's version header.

# The minisign public key the self-updater trusts (base64 of the two-line public-key file). The
# matching secret key signs released installers and never enters the repository.
set(QWISP_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEI4MENDRUREQjQ2NTQ0NTgKUldSWVJHVzAzYzRNdURXZCtDZzAwc21ZTm1kbVJqdTFjWFg3am1rZTJLdXZFRFZ1bURhY0xHQkoK"
  CACHE STRING "minisign public key for updates")
target_compile_definitions(qwisp_core PUBLIC QWISP_UPDATE_PUBKEY="${QWISP_UPDATE_PUBKEY}")

configure_file(${CMAKE_SOURCE_DIR}/windows/version_rc.h.in
               ${CMAKE_BINARY_DIR}/generated/qwisp_version_rc.h @ONLY)
