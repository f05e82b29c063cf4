// The wireless MAC connection II protocol of a Wi-Fi NIC and the 802.11 types
// it and the Wi-Fi connection manager pass around.
#pragma once

#include "uefi/Base.h"

// Declares the binary interface through which a caller asks a Wi-Fi NIC driver to scan, join or
// leave a network. A join request is a chain of pointers: the token points to the connect data,
// which points to the network description, which points to the two suite lists. The driver reports
// back through the token's event and status. Both sides must agree on every offset, so static
// asserts pin the layouts for 8-byte pointers.
inline constexpr EFI_GUID gEfiWiFi2ProtocolGuid = EfiGuid("1B0FB9BF-699D-4FDD-A7C3-2546681BF63B");

inline constexpr UINTN EFI_MAX_SSID_LEN = 32;

// The fixed UINT32 base keeps this at four bytes, which puts SSId at offset 4 in
// EFI_80211_NETWORK.
enum EFI_80211_BSS_TYPE : UINT32 {
  IeeeInfrastructureBSS,
  IeeeIndependentBSS,
  IeeeMeshBSS,
  IeeeAnyBss
};

enum EFI_80211_CONNECT_NETWORK_RESULT_CODE : UINT32 {
  ConnectSuccess,
  ConnectRefused,
  ConnectFailed,
  ConnectFailureTimeout,
  ConnectFailedReasonUnspecified
};
static_assert(ConnectFailedReasonUnspecified == 4 && sizeof(EFI_80211_CONNECT_NETWORK_RESULT_CODE) == 4);

struct EFI_80211_MAC_ADDRESS {
  UINT8 Addr[6];
};
static_assert(sizeof(EFI_80211_MAC_ADDRESS) == 6);

struct EFI_80211_SSID {
  // Number of bytes in use in SSId, at most 32. A 32-byte name fills the array and leaves no room
  // for a terminator, so read the name by this length and not as a C string.
  UINT8 SSIdLen;
  UINT8 SSId[EFI_MAX_SSID_LEN];
};
static_assert(sizeof(EFI_80211_SSID) == 33);

struct EFI_80211_SUITE_SELECTOR {
  UINT8 Oui[3];
  UINT8 SuiteType;
};
static_assert(sizeof(EFI_80211_SUITE_SELECTOR) == 4);

// Variable length: Count selectors follow the count.
struct EFI_80211_AKM_SUITE_SELECTOR {
  UINT16 AKMSuiteCount;
  // The array already holds one selector, so a list of n takes 2 + 4 * n bytes: 6 for one, 14 for
  // three. Copying the struct by value keeps only the first selector.
  EFI_80211_SUITE_SELECTOR AKMSuiteList[1];
};
static_assert(sizeof(EFI_80211_AKM_SUITE_SELECTOR) == 6 && __builtin_offsetof(EFI_80211_AKM_SUITE_SELECTOR, AKMSuiteList) == 2);

struct EFI_80211_CIPHER_SUITE_SELECTOR {
  UINT16 CipherSuiteCount;
  EFI_80211_SUITE_SELECTOR CipherSuiteList[1];
};
static_assert(sizeof(EFI_80211_CIPHER_SUITE_SELECTOR) == 6 &&
              __builtin_offsetof(EFI_80211_CIPHER_SUITE_SELECTOR, CipherSuiteList) == 2);

struct EFI_80211_NETWORK {
  EFI_80211_BSS_TYPE BSSType;
  EFI_80211_SSID SSId;
  EFI_80211_AKM_SUITE_SELECTOR *AKMSuite;
  EFI_80211_CIPHER_SUITE_SELECTOR *CipherSuite;
};
// 4 bytes of type and 33 of SSID end at 37; three bytes of padding align the first pointer at 40,
// and the second ends at 56.
static_assert(sizeof(EFI_80211_NETWORK) == 56);
static_assert(__builtin_offsetof(EFI_80211_NETWORK, SSId) == 4 && __builtin_offsetof(EFI_80211_NETWORK, AKMSuite) == 40 &&
              __builtin_offsetof(EFI_80211_NETWORK, CipherSuite) == 48);

struct EFI_80211_CONNECT_NETWORK_DATA {
  EFI_80211_NETWORK *Network;
  UINT32 FailureTimeout;
};
static_assert(sizeof(EFI_80211_CONNECT_NETWORK_DATA) == 16);

// The request completes asynchronously, so the token and all it points to must stay valid until
// Event is signalled. ResultCode carries the outcome of the connection attempt, separately from
// Status.
struct EFI_80211_CONNECT_NETWORK_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  EFI_80211_CONNECT_NETWORK_DATA *Data;
  EFI_80211_CONNECT_NETWORK_RESULT_CODE ResultCode;
};
static_assert(sizeof(EFI_80211_CONNECT_NETWORK_TOKEN) == 32);
static_assert(__builtin_offsetof(EFI_80211_CONNECT_NETWORK_TOKEN, Data) == 16 &&
              __builtin_offsetof(EFI_80211_CONNECT_NETWORK_TOKEN, ResultCode) == 24);

// The drivers never scan, so the scan request and result stay opaque here.
struct EFI_80211_GET_NETWORKS_DATA;
// Being incomplete types, these can only be handled through pointers, which is enough to fix the
// scan token's size.
struct EFI_80211_GET_NETWORKS_RESULT;

struct EFI_80211_GET_NETWORKS_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  EFI_80211_GET_NETWORKS_DATA *Data;
  EFI_80211_GET_NETWORKS_RESULT *Result;
};
static_assert(sizeof(EFI_80211_GET_NETWORKS_TOKEN) == 32);

struct EFI_80211_DISCONNECT_NETWORK_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
};
static_assert(sizeof(EFI_80211_DISCONNECT_NETWORK_TOKEN) == 16);

// The tokens are completed in place by the NIC driver, so they are not const.
struct EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL {
  // Callers reach these functions by slot offset, so their order and the EFIAPI calling convention
  // must not change.
  EFI_STATUS(EFIAPI *GetNetworks)(EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL *This, EFI_80211_GET_NETWORKS_TOKEN *Token);
  EFI_STATUS(EFIAPI *ConnectNetwork)(EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL *This, EFI_80211_CONNECT_NETWORK_TOKEN *Token);
  EFI_STATUS(EFIAPI *DisconnectNetwork)(EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL *This,
                                        EFI_80211_DISCONNECT_NETWORK_TOKEN *Token);
};
static_assert(sizeof(EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL) == 24);
static_assert(__builtin_offsetof(EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL, ConnectNetwork) == 8 &&
              __builtin_offsetof(EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL, DisconnectNetwork) == 16);
EFI_BIND_PROTOCOL_GUID(EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL, gEfiWiFi2ProtocolGuid);
