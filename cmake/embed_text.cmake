# Writes OUT, a C++ file that holds the bytes of IN as the array NAME (with a
# NUL after them) and their number as NAME_size. With SCRIPT_HASH on, the text
# __SCRIPT_SHA256__ in IN becomes the base64 SHA-256 of the page's last inline
# <script> block, as a Content-Security-Policy names the one script it allows.
#   cmake -DIN=... -DOUT=... -DNAME=... [-DSCRIPT_HASH=ON] -P embed_text.cmake
file(READ "${IN}" content)
if(SCRIPT_HASH)
  string(FIND "${content}" "<script>" open REVERSE)
  string(FIND "${content}" "</script>" close REVERSE)
  if(open LESS 0 OR close LESS open)
    message(FATAL_ERROR "${IN}: no inline <script> block")
  endif()
  math(EXPR start "${open} + 8")
  math(EXPR length "${close} - ${start}")
  string(SUBSTRING "${content}" ${start} ${length} script)
  string(SHA256 hex "${script}")
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(b64 "")
  # 32 bytes: ten groups of three, then two bytes and one '='.
  foreach(at RANGE 0 54 6)
    string(SUBSTRING "${hex}" ${at} 6 group)
    math(EXPR v "0x${group}")
    foreach(shift 18 12 6 0)
      math(EXPR i "(${v} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${i} 1 c)
      string(APPEND b64 "${c}")
    endforeach()
  endforeach()
  string(SUBSTRING "${hex}" 60 4 group)
  math(EXPR v "0x${group} << 8")
  foreach(shift 18 12 6)
    math(EXPR i "(${v} >> ${shift}) & 63")
    string(SUBSTRING "${alphabet}" ${i} 1 c)
    string(APPEND b64 "${c}")
  endforeach()
  string(APPEND b64 "=")
  string(REPLACE "__SCRIPT_SHA256__" "${b64}" content "${content}")
  file(WRITE "${OUT}.page" "${content}")
  file(READ "${OUT}.page" bytes HEX)
  file(REMOVE "${OUT}.page")
else()
  file(READ "${IN}" bytes HEX)
endif()
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," array "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Made from ${IN} by cmake/embed_text.cmake: edit that file, not this one.\n"
  "#include <cstddef>\n"
  "extern const unsigned char ${NAME}[] = {${array}0};\n"
  "extern const size_t ${NAME}_size = ${size};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
