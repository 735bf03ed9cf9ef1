// The simulated board's Ethernet interfaces as far as the board asks about them: the hardware
// addresses of eth0 and eth1 (SIOCGIFHWADDR).
#pragma once

#include <array>
#include <cstdint>
#include <string>

using SimMacAddress = std::array<uint8_t, 6>;

// eth0's address until set, a locally administered one.
constexpr SimMacAddress SIM_ETH0_DEFAULT_MAC = {0x02, 0x49, 0x4F, 0x42, 0x00, 0x01};

// Parses "xx:xx:xx:xx:xx:xx"; false for anything else.
bool sim_mac_parse(const std::string &text, SimMacAddress &mac);

// Sets eth0's address; eth1 has the same address with the last byte plus one.
void sim_network_set_mac(const SimMacAddress &eth0);

// Answers SIOCGIFHWADDR for eth0 and eth1 as the kernel does: 0, or a negative errno (ENODEV for
// any other interface).
int sim_network_hwaddr(void *ifreq_arg);
