// Host names resolve to nothing in the fuzz targets: an input that names a
// host must not send a DNS query per execution (slow, and traffic the
// machine's resolver did not ask for). These definitions take the place of
// the C library's for the program they are linked into.
#include <netdb.h>
#include <sys/socket.h>

extern "C" int gethostbyname_r(const char*, hostent*, char*, size_t, hostent** result, int* h_errnop) {
  *result = nullptr;
  *h_errnop = HOST_NOT_FOUND;
  return 0;
}

extern "C" int gethostbyaddr_r(const void*, socklen_t, int, hostent*, char*, size_t, hostent** result, int* h_errnop) {
  *result = nullptr;
  *h_errnop = HOST_NOT_FOUND;
  return 0;
}
