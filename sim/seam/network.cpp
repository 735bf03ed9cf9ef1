// The simulated interfaces' hardware addresses.
#include "sim/seam/network.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <net/if_arp.h>

namespace {

std::mutex mac_mutex;
SimMacAddress eth0_mac = SIM_ETH0_DEFAULT_MAC;

} // namespace

bool sim_mac_parse(const std::string &text, SimMacAddress &mac) {
    unsigned b[6];
    char tail;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                    &tail) != 6)
        return false;
    for (size_t i = 0; i < mac.size(); ++i)
        mac[i] = static_cast<uint8_t>(b[i]); // %2x: at most 0xFF
    return text.size() == 17;
}

void sim_network_set_mac(const SimMacAddress &eth0) {
    std::lock_guard lock(mac_mutex);
    eth0_mac = eth0;
}

int sim_network_hwaddr(void *ifreq_arg) {
    if (ifreq_arg == nullptr) return -EFAULT;
    auto *request = static_cast<struct ifreq *>(ifreq_arg);
    char name[IFNAMSIZ + 1] = {};
    std::memcpy(name, request->ifr_name, IFNAMSIZ);
    SimMacAddress mac;
    {
        std::lock_guard lock(mac_mutex);
        mac = eth0_mac;
    }
    if (std::strcmp(name, "eth1") == 0)
        mac[5] = static_cast<uint8_t>(mac[5] + 1);
    else if (std::strcmp(name, "eth0") != 0)
        return -ENODEV;
    request->ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(request->ifr_hwaddr.sa_data, mac.data(), mac.size());
    return 0;
}
