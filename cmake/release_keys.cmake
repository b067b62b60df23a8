# The check of KESTRO_RELEASE_PUBLIC_KEYS at configure time: a text the launcher
# could not read would otherwise build a launcher that refuses every answer.
function(kestro_check_release_keys keys)
  # 32 bytes are 43 base64 digits and one "="; the last digit carries two bits
  # and four zero bits, so only every fourth digit is the canonical form.
  set(key_form "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
  string(STRIP "${keys}" text)
  if(text STREQUAL "")
    return()
  endif()
  list(LENGTH keys count)
  if(count GREATER 2)
    message(FATAL_ERROR "KESTRO_RELEASE_PUBLIC_KEYS holds ${count} keys; at most two are trusted")
  endif()
  foreach(key IN LISTS keys)
    string(STRIP "${key}" key)
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 44 OR NOT key MATCHES "${key_form}")
      message(FATAL_ERROR "KESTRO_RELEASE_PUBLIC_KEYS: \"${key}\" is not the base64 of a 32-byte public key")
    endif()
  endforeach()
endfunction()
