# The demo release's signing key: made once per build folder by loftwise-sign (a release key
# is never replaced), and its public key written beside it for the build to read.
#
# In: SIGN_TOOL, KEY (private key file), PUBLIC_KEY (file to write).
if(NOT EXISTS "${KEY}")
  get_filename_component(loftwise_key_folder "${KEY}" DIRECTORY)
  file(MAKE_DIRECTORY "${loftwise_key_folder}")
  execute_process(COMMAND "${SIGN_TOOL}" keygen "${KEY}" OUTPUT_QUIET RESULT_VARIABLE loftwise_result)
  if(NOT loftwise_result EQUAL 0)
    message(FATAL_ERROR "loftwise-sign keygen ${KEY} failed")
  endif()
endif()
execute_process(COMMAND "${SIGN_TOOL}" public-key "${KEY}" OUTPUT_VARIABLE loftwise_public_key
                RESULT_VARIABLE loftwise_result OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT loftwise_result EQUAL 0)
  message(FATAL_ERROR "loftwise-sign public-key ${KEY} failed")
endif()
set(loftwise_old_public_key "")
if(EXISTS "${PUBLIC_KEY}")
  file(READ "${PUBLIC_KEY}" loftwise_old_public_key)
endif()
if(NOT loftwise_old_public_key STREQUAL "${loftwise_public_key}\n")
  file(WRITE "${PUBLIC_KEY}" "${loftwise_public_key}\n")
endif()
