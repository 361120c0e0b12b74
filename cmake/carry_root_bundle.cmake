# Writes OUTPUT from the PEM files in SOURCE_DIR, in name order: the public
# roots of Mozilla's programme as Debian's ca-certificates package ships them.
# Only that set is carried; certificates a machine adds for itself (in
# /usr/local/share/ca-certificates, merged into /etc/ssl/certs) are not.
file(GLOB roots "${SOURCE_DIR}/*.crt")
list(SORT roots)
list(LENGTH roots count)
if(count EQUAL 0)
  message(FATAL_ERROR "Нет корневых сертификатов в ${SOURCE_DIR}: установите пакет ca-certificates.")
endif()
set(bundle "")
foreach(root IN LISTS roots)
  file(READ "${root}" pem)
  string(APPEND bundle "${pem}")
  if(NOT pem MATCHES "\n$")
    string(APPEND bundle "\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}.tmp" "${bundle}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
