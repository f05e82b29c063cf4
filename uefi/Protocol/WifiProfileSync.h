// EDK II's Wi-Fi profile sync protocol: a platform producer hands the Wi-Fi
// connection manager the profile to connect with and hears how it went.
// 2022.11 firmware has neither the protocol nor a consumer; it first appears
// in 2023.02.
#pragma once

#include "uefi/Base.h"
#include "uefi/Protocol/WirelessMacConnectionII.h"

inline constexpr EFI_GUID gEdkiiWifiProfileSyncProtocolGuid = EfiGuid("399A2B8A-C267-44AA-9AB4-30588CD22DCC");
inline constexpr UINT32 EDKII_WIFI_PROFILE_SYNC_PROTOCOL_REVISION = 1;

// The doubly linked list node of EDK II's BaseLib, as the profile embeds it.
struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16);

typedef UINT16 EFI_STRING_ID;

// SecurityType of a profile.
inline constexpr UINT8 SECURITY_TYPE_NONE = 0;
inline constexpr UINT8 SECURITY_TYPE_WPA_ENTERPRISE = 1;
inline constexpr UINT8 SECURITY_TYPE_WPA2_ENTERPRISE = 2;
inline constexpr UINT8 SECURITY_TYPE_WPA_PERSONAL = 3;
inline constexpr UINT8 SECURITY_TYPE_WPA2_PERSONAL = 4;
inline constexpr UINT8 SECURITY_TYPE_WEP = 5;
inline constexpr UINT8 SECURITY_TYPE_WPA3_PERSONAL = 6;
inline constexpr UINT8 SECURITY_TYPE_WPA3_ENTERPRISE = 7;
inline constexpr UINT8 SECURITY_TYPE_UNKNOWN = 8;

// EapAuthMethod and EapSecondAuthMethod of a profile.
inline constexpr UINT8 EAP_AUTH_METHOD_TTLS = 0;
inline constexpr UINT8 EAP_AUTH_METHOD_PEAP = 1;
inline constexpr UINT8 EAP_AUTH_METHOD_TLS = 2;
inline constexpr UINT8 EAP_SEAUTH_METHOD_MSCHAPV2 = 0;

inline constexpr UINT32 WIFI_MGR_PROFILE_SIGNATURE = 0x504E4D57;  // 'W','M','N','P'

// The Wi-Fi connection manager's own profile record (not a specification
// type; this is its x64 layout from 2023.02 on). With a sync producer present
// the manager reads EapIdentity as ASCII bytes, and the certificate and key
// buffers stay owned by the producer.
struct WIFI_MGR_NETWORK_PROFILE {
  UINT32 Signature;
  LIST_ENTRY Link;
  UINT32 NicIndex;
  UINT32 ProfileIndex;  // counted from 1
  CHAR16 SSId[33];
  CHAR16 Password[65];
  UINT8 SecurityType;
  UINT8 EapAuthMethod;
  CHAR16 CACertName[224];
  VOID *CACertData;
  UINTN CACertSize;
  CHAR16 ClientCertName[224];
  VOID *ClientCertData;
  UINTN ClientCertSize;
  CHAR16 PrivateKeyName[224];
  VOID *PrivateKeyData;
  UINTN PrivateKeyDataSize;
  CHAR16 PrivateKeyPassword[65];
  CHAR16 EapIdentity[64];
  CHAR16 EapPassword[65];
  UINT8 EapSecondAuthMethod;
  BOOLEAN AKMSuiteSupported;
  BOOLEAN CipherSuiteSupported;
  BOOLEAN IsAvailable;
  EFI_80211_NETWORK Network;
  UINT8 NetworkQuality;
  EFI_STRING_ID TitleToken;
};
static_assert(sizeof(WIFI_MGR_NETWORK_PROFILE) == 2080);
static_assert(__builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, Link) == 8 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, NicIndex) == 24 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, ProfileIndex) == 28 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, SSId) == 32 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, Password) == 98 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, SecurityType) == 228 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, EapAuthMethod) == 229 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, CACertName) == 230 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, CACertData) == 680 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, CACertSize) == 688 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, ClientCertName) == 696 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, ClientCertData) == 1144 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, ClientCertSize) == 1152 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, PrivateKeyName) == 1160 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, PrivateKeyData) == 1608 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, PrivateKeyDataSize) == 1616 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, PrivateKeyPassword) == 1624 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, EapIdentity) == 1754 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, EapPassword) == 1882 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, EapSecondAuthMethod) == 2012 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, AKMSuiteSupported) == 2013 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, CipherSuiteSupported) == 2014 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, IsAvailable) == 2015 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, Network) == 2016 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, NetworkQuality) == 2072 &&
              __builtin_offsetof(WIFI_MGR_NETWORK_PROFILE, TitleToken) == 2074);

// No member takes This. MacAddress is a 6-byte structure passed by value:
// under the x64 convention the callee gets a pointer to the caller's temporary
// copy, so nothing it writes there reaches the caller.
struct EDKII_WIFI_PROFILE_SYNC_PROTOCOL {
  UINT32 Revision;
  VOID(EFIAPI *SetConnectState)(EFI_80211_CONNECT_NETWORK_RESULT_CODE ConnectionStatus);
  EFI_STATUS(EFIAPI *GetConnectState)();
  EFI_STATUS(EFIAPI *GetProfile)(WIFI_MGR_NETWORK_PROFILE *Profile, EFI_80211_MAC_ADDRESS MacAddress);
};
static_assert(sizeof(EDKII_WIFI_PROFILE_SYNC_PROTOCOL) == 32);
static_assert(__builtin_offsetof(EDKII_WIFI_PROFILE_SYNC_PROTOCOL, SetConnectState) == 8 &&
              __builtin_offsetof(EDKII_WIFI_PROFILE_SYNC_PROTOCOL, GetConnectState) == 16 &&
              __builtin_offsetof(EDKII_WIFI_PROFILE_SYNC_PROTOCOL, GetProfile) == 24);
EFI_BIND_PROTOCOL_GUID(EDKII_WIFI_PROFILE_SYNC_PROTOCOL, gEdkiiWifiProfileSyncProtocolGuid);
