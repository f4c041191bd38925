# Compiles app.rc with the MinGW resource compiler and checks what the executable would carry.
# Called as: cmake -DWINDRES=... -DSOURCE_DIR=... -DGENERATED_DIR=... -DWORK_DIR=... -P check_resource.cmake
execute_process(
  COMMAND ${WINDRES} --preprocessor=cpp -I ${GENERATED_DIR} -I ${SOURCE_DIR}/icons -I ${SOURCE_DIR}/windows
          -i ${SOURCE_DIR}/windows/app.rc -O coff -o ${WORK_DIR}/app_res.o
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "windres failed: ${err}")
endif()
execute_process(COMMAND ${WINDRES} -i ${WORK_DIR}/app_res.o -O rc OUTPUT_VARIABLE text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "windres could not read back the resource")
endif()
foreach(want
    "32512 14 /\\* RT_GROUP_ICON \\*/"
    "0, 1, 6,"
    "FILEVERSION ${VERSION_NUM}"
    "PRODUCTVERSION ${VERSION_NUM}"
    "FILETYPE 0x1\n"
    "FILEOS 0x40004"
    "BLOCK \"000004b0\""
    "VALUE \"FileVersion\", \"${VERSION}\""
    "VALUE \"ProductVersion\", \"${VERSION}\""
    "VALUE \"ProductName\", \"Dravex.qwisp\""
    "VALUE \"FileDescription\", \"Dravex.qwisp\""
    "1 24 /\\* RT_MANIFEST \\*/"
    "Microsoft.Windows.Common-Controls\"\" version=\"\"6.0.0.0"
    "<activeCodePage xmlns=\"\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\"\">UTF-8</activeCodePage>")
  if(NOT text MATCHES "${want}")
    message(FATAL_ERROR "the compiled resource lacks: ${want}\n${text}")
  endif()
endforeach()
# The six icon images in the group, in order: 32, 16, 24, 48, 64, 256 (0 stands for 256).
string(REGEX MATCHALL "\"\\\\[0-7]+\\\\[0-7]+\\\\000\\\\000\", 1, 32" entries "${text}")
string(JOIN ";" got ${entries})
set(expected "\"\\040\\040\\000\\000\", 1, 32;\"\\020\\020\\000\\000\", 1, 32;\"\\030\\030\\000\\000\", 1, 32;\"\\060\\060\\000\\000\", 1, 32;\"\\100\\100\\000\\000\", 1, 32;\"\\000\\000\\000\\000\", 1, 32")
if(NOT got STREQUAL expected)
  message(FATAL_ERROR "icon group images differ:\n${got}\n${expected}")
endif()
