// Throwaway certificates for the simulated board's Modbus TCP Security port: a CA made on the spot,
// the board's certificate and one client certificate per role, for testing only.
#pragma once

#include <string>

// The roles that get a client certificate: ROLE.pem and ROLE.key.
inline constexpr const char *sim_test_certificate_roles[] = {"monitor", "operator", "engineer"};

// Makes ca.pem, board.pem (the board's certificate, then the CA's), board.key and a certificate and
// key per role in `folder` (created when missing) unless ca.pem is there already. Keys are
// readable by their owner only; the CA's key is not kept. False with the reason on standard error.
bool sim_test_certificates_ensure(const std::string &folder);
