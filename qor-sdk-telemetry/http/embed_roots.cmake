# cmake -DROOTS_DIR=<dir of .crt files> -DOUT=<file.cpp> -P embed_roots.cmake
# Writes the PEM certificates of ROOTS_DIR, sorted by name, as one string constant.
file(GLOB certs ${ROOTS_DIR}/*.crt)
list(SORT certs)
set(pem "")
set(count 0)
foreach(cert IN LISTS certs)
  file(READ ${cert} text)
  string(APPEND pem "${text}")
  if(NOT pem MATCHES "\n$")
    string(APPEND pem "\n")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
if(pem MATCHES "\\)qorpem\"")
  message(FATAL_ERROR "certificate text contains the string delimiter")
endif()
file(WRITE ${OUT}.tmp
"// Generated from ${ROOTS_DIR} at build time; do not edit.\n"
"#include <cstddef>\n"
"namespace qor_http::tls::detail {\n"
"extern const char kPublicRootsPem[];\n"
"extern const std::size_t kPublicRootsFiles;\n"
"const char kPublicRootsPem[] = R\"qorpem(${pem})qorpem\";\n"
"const std::size_t kPublicRootsFiles = ${count};\n"
"}  // namespace qor_http::tls::detail\n")
file(RENAME ${OUT}.tmp ${OUT})
