// Throwaway certificates for the simulated board's Modbus TCP Security port: a CA made on the spot,
// the board's certificate and one client certificate per role, for testing only.
#pragma once

#include <string>

// The roles that get a client certificate: ROLE.pem and ROLE.key.
inline constexpr const char *sim_test_certificate_roles[] = {"monitor", "operator", "engineer"};

// Makes ca.pem, board.pem (the board's certificate, then the CA's), board.key and a certificate and
// key per role in `folder` (created when missing) unless ca.pem is there already. At every call the
// folder and the client pairs get group read as the umask allows (0750, 0640 under umask 0007);
// board.key stays 0600; the CA's key is not kept. Links in the folder's place or in it are never
// followed. False with the reason on standard error.
bool sim_test_certificates_ensure(const std::string &folder);
