# The service's Ed25519 root public key (64 hex digits), which certifies release
# keys and print-ticket keys. The default, 32 zero bytes, verifies nothing:
# such a build refuses every print ticket and every update.
set(TW_ROOT_PUBLIC_KEY_HEX "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "The service's Ed25519 root public key, 64 hexadecimal digits")
string(LENGTH "${TW_ROOT_PUBLIC_KEY_HEX}" _tw_root_len)
if(NOT _tw_root_len EQUAL 64 OR NOT TW_ROOT_PUBLIC_KEY_HEX MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "TW_ROOT_PUBLIC_KEY_HEX must be exactly 64 hexadecimal digits (got \"${TW_ROOT_PUBLIC_KEY_HEX}\")")
endif()
string(TOLOWER "${TW_ROOT_PUBLIC_KEY_HEX}" _tw_root_hex)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/root_public_key.cpp PROPERTIES
  COMPILE_DEFINITIONS "TW_ROOT_PUBLIC_KEY_HEX=\"${_tw_root_hex}\"")
