// The simulated board's Ethernet interfaces as far as the board asks about them: the hardware
// addresses of eth0 and eth1 (SIOCGIFHWADDR).
#pragma once

#include "sim/runtime/settings.h" // SimMacAddress, and eth0's address until set

#include <string>

// Parses "xx:xx:xx:xx:xx:xx"; false for anything else.
bool sim_mac_parse(const std::string &text, SimMacAddress &mac);

// Sets eth0's address; eth1 has the same address with the last byte plus one.
void sim_network_set_mac(const SimMacAddress &eth0);

// Answers SIOCGIFHWADDR for eth0 and eth1 as the kernel does: 0, or a negative errno (ENODEV for
// any other interface).
int sim_network_hwaddr(void *ifreq_arg);
