// The HTTP protocol, its service binding and the message structures that
// requests, responses and the HTTP-boot callback pass around.
#pragma once

#include "uefi/Base.h"
#include "uefi/Protocol/ServiceBinding.h"

// Lays out the tables and records for sending HTTP requests and receiving responses through the
// UEFI HTTP driver. A client creates a child through the service binding, configures the
// EFI_HTTP_PROTOCOL on it, then calls Request and Response, each with a token whose message holds
// the request or status data, headers and body. Both calls are asynchronous: the token's event
// reports completion, and Poll can drive progress. The layouts are shared with firmware, so the
// asserts fix sizes, offsets and enumerator values.
inline constexpr EFI_GUID gEfiHttpServiceBindingProtocolGuid = EfiGuid("BDC8E6AF-D9BC-4379-A72A-E0C4E75DAE1C");
inline constexpr EFI_GUID gEfiHttpProtocolGuid = EfiGuid("7A59B29B-910B-4171-8242-A85A0DF25B5B");

enum EFI_HTTP_VERSION : UINT32 { HttpVersion10, HttpVersion11, HttpVersionUnsupported };

enum EFI_HTTP_METHOD : UINT32 {
  HttpMethodGet,
  HttpMethodPost,
  HttpMethodPatch,
  HttpMethodOptions,
  HttpMethodConnect,
  HttpMethodHead,
  HttpMethodPut,
  HttpMethodDelete,
  HttpMethodTrace,
  HttpMethodMax
};
static_assert(HttpMethodTrace == 8 && HttpMethodMax == 9);

// Not sorted by HTTP code past 505: 308 was appended later, and there is no
// enumerator for 306. 2022.11 firmware ends at HTTP_STATUS_308_PERMANENT_REDIRECT;
// 429 (value 42) only exists from 2024.11 on, so it is not declared here.
enum EFI_HTTP_STATUS_CODE : UINT32 {
  HTTP_STATUS_UNSUPPORTED_STATUS = 0,
  HTTP_STATUS_100_CONTINUE,
  HTTP_STATUS_101_SWITCHING_PROTOCOLS,
  // These are ordinals, not HTTP codes: 200 is 3 here, and the 2xx group runs from 3 to 9.
  HTTP_STATUS_200_OK,
  HTTP_STATUS_201_CREATED,
  HTTP_STATUS_202_ACCEPTED,
  HTTP_STATUS_203_NON_AUTHORITATIVE_INFORMATION,
  HTTP_STATUS_204_NO_CONTENT,
  HTTP_STATUS_205_RESET_CONTENT,
  HTTP_STATUS_206_PARTIAL_CONTENT,
  HTTP_STATUS_300_MULTIPLE_CHOICES,
  HTTP_STATUS_301_MOVED_PERMANENTLY,
  HTTP_STATUS_302_FOUND,
  HTTP_STATUS_303_SEE_OTHER,
  HTTP_STATUS_304_NOT_MODIFIED,
  HTTP_STATUS_305_USE_PROXY,
  HTTP_STATUS_307_TEMPORARY_REDIRECT,
  HTTP_STATUS_400_BAD_REQUEST,
  HTTP_STATUS_401_UNAUTHORIZED,
  HTTP_STATUS_402_PAYMENT_REQUIRED,
  HTTP_STATUS_403_FORBIDDEN,
  HTTP_STATUS_404_NOT_FOUND,
  HTTP_STATUS_405_METHOD_NOT_ALLOWED,
  HTTP_STATUS_406_NOT_ACCEPTABLE,
  HTTP_STATUS_407_PROXY_AUTHENTICATION_REQUIRED,
  HTTP_STATUS_408_REQUEST_TIME_OUT,
  HTTP_STATUS_409_CONFLICT,
  HTTP_STATUS_410_GONE,
  HTTP_STATUS_411_LENGTH_REQUIRED,
  HTTP_STATUS_412_PRECONDITION_FAILED,
  HTTP_STATUS_413_REQUEST_ENTITY_TOO_LARGE,
  HTTP_STATUS_414_REQUEST_URI_TOO_LARGE,
  HTTP_STATUS_415_UNSUPPORTED_MEDIA_TYPE,
  HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED,
  HTTP_STATUS_417_EXPECTATION_FAILED,
  HTTP_STATUS_500_INTERNAL_SERVER_ERROR,
  HTTP_STATUS_501_NOT_IMPLEMENTED,
  HTTP_STATUS_502_BAD_GATEWAY,
  HTTP_STATUS_503_SERVICE_UNAVAILABLE,
  HTTP_STATUS_504_GATEWAY_TIME_OUT,
  HTTP_STATUS_505_HTTP_VERSION_NOT_SUPPORTED,
  // Value 41, past the 4xx and 5xx groups: a test such as code >= HTTP_STATUS_400_BAD_REQUEST (17)
  // would count this redirect as an error, so redirect checks must name it separately.
  HTTP_STATUS_308_PERMANENT_REDIRECT
};
static_assert(HTTP_STATUS_300_MULTIPLE_CHOICES == 10 && HTTP_STATUS_301_MOVED_PERMANENTLY == 11 &&
              HTTP_STATUS_302_FOUND == 12 && HTTP_STATUS_303_SEE_OTHER == 13 &&
              HTTP_STATUS_307_TEMPORARY_REDIRECT == 16 && HTTP_STATUS_400_BAD_REQUEST == 17 &&
              HTTP_STATUS_401_UNAUTHORIZED == 18 && HTTP_STATUS_404_NOT_FOUND == 21 &&
              HTTP_STATUS_407_PROXY_AUTHENTICATION_REQUIRED == 24 && HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED == 33 &&
              HTTP_STATUS_500_INTERNAL_SERVER_ERROR == 35 && HTTP_STATUS_505_HTTP_VERSION_NOT_SUPPORTED == 40 &&
              HTTP_STATUS_308_PERMANENT_REDIRECT == 41);
static_assert(sizeof(EFI_HTTP_STATUS_CODE) == 4 && sizeof(EFI_HTTP_METHOD) == 4 && sizeof(EFI_HTTP_VERSION) == 4);

struct EFI_HTTPv4_ACCESS_POINT {
  // When TRUE, the driver takes the local address and subnet from its default configuration and
  // the two fields below are not used.
  BOOLEAN UseDefaultAddress;
  UINT8 LocalAddress[4];
  UINT8 LocalSubnet[4];
  UINT16 LocalPort;
};
static_assert(sizeof(EFI_HTTPv4_ACCESS_POINT) == 12);
static_assert(__builtin_offsetof(EFI_HTTPv4_ACCESS_POINT, LocalSubnet) == 5 &&
              __builtin_offsetof(EFI_HTTPv4_ACCESS_POINT, LocalPort) == 10);

struct EFI_HTTPv6_ACCESS_POINT {
  UINT8 LocalAddress[16];
  UINT16 LocalPort;
};
static_assert(sizeof(EFI_HTTPv6_ACCESS_POINT) == 18 && __builtin_offsetof(EFI_HTTPv6_ACCESS_POINT, LocalPort) == 16);

struct EFI_HTTP_CONFIG_DATA {
  EFI_HTTP_VERSION HttpVersion;
  UINT32 TimeOutMillisec;
  // Selects the valid union member: TRUE means IPv6Node, FALSE means IPv4Node. Reading the other
  // would interpret a 12-byte record as an 18-byte one, or the reverse.
  BOOLEAN LocalAddressIsIPv6;
  // Only a pointer is held, so for GetModeData the caller must supply the node it points to, for
  // the driver to fill.
  union {
    EFI_HTTPv4_ACCESS_POINT *IPv4Node;
    EFI_HTTPv6_ACCESS_POINT *IPv6Node;
  } AccessPoint;
};
static_assert(sizeof(EFI_HTTP_CONFIG_DATA) == 24);
static_assert(__builtin_offsetof(EFI_HTTP_CONFIG_DATA, TimeOutMillisec) == 4 &&
              __builtin_offsetof(EFI_HTTP_CONFIG_DATA, LocalAddressIsIPv6) == 8 &&
              __builtin_offsetof(EFI_HTTP_CONFIG_DATA, AccessPoint) == 16);

struct EFI_HTTP_REQUEST_DATA {
  EFI_HTTP_METHOD Method;
  // Absolute URL; its scheme selects HTTP or HTTPS (default ports 80 and 443).
  CHAR16 *Url;
};
static_assert(sizeof(EFI_HTTP_REQUEST_DATA) == 16 && __builtin_offsetof(EFI_HTTP_REQUEST_DATA, Url) == 8);

// Base comes first, so a pointer to it can be stored in EFI_HTTP_MESSAGE.Data.Request. The message
// carries no tag for the larger record; Method equal to HttpMethodConnect is what marks that
// ProxyUrl follows.
struct EFI_HTTP_CONNECT_REQUEST_DATA {
  EFI_HTTP_REQUEST_DATA Base;
  CHAR16 *ProxyUrl;
};
static_assert(sizeof(EFI_HTTP_CONNECT_REQUEST_DATA) == 24 && __builtin_offsetof(EFI_HTTP_CONNECT_REQUEST_DATA, ProxyUrl) == 16);

struct EFI_HTTP_RESPONSE_DATA {
  EFI_HTTP_STATUS_CODE StatusCode;
};
static_assert(sizeof(EFI_HTTP_RESPONSE_DATA) == 4);

// Both strings are NUL-terminated ASCII.
struct EFI_HTTP_HEADER {
  CHAR8 *FieldName;
  CHAR8 *FieldValue;
};
static_assert(sizeof(EFI_HTTP_HEADER) == 16 && __builtin_offsetof(EFI_HTTP_HEADER, FieldValue) == 8);

struct EFI_HTTP_MESSAGE {
  // No tag says which member is valid: Request goes with the protocol's Request slot, Response
  // with its Response slot.
  union {
    EFI_HTTP_REQUEST_DATA *Request;
    EFI_HTTP_RESPONSE_DATA *Response;
  } Data;
  UINTN HeaderCount;
  // HeaderCount entries; on a response the HTTP driver allocates the array and
  // the caller frees it.
  EFI_HTTP_HEADER *Headers;
  // On a response this is the capacity of Body on entry and the number of bytes received on
  // completion; a longer body takes further Response calls.
  UINTN BodyLength;
  VOID *Body;
};
static_assert(sizeof(EFI_HTTP_MESSAGE) == 40);
static_assert(__builtin_offsetof(EFI_HTTP_MESSAGE, HeaderCount) == 8 && __builtin_offsetof(EFI_HTTP_MESSAGE, Headers) == 16 &&
              __builtin_offsetof(EFI_HTTP_MESSAGE, BodyLength) == 24 && __builtin_offsetof(EFI_HTTP_MESSAGE, Body) == 32);

struct EFI_HTTP_TOKEN {
  EFI_EVENT Event;
  // Meaningful only once Event is signalled; until then the token, message and buffers are in use
  // by the pending operation and must stay valid.
  EFI_STATUS Status;
  EFI_HTTP_MESSAGE *Message;
};
static_assert(sizeof(EFI_HTTP_TOKEN) == 24 && __builtin_offsetof(EFI_HTTP_TOKEN, Status) == 8 &&
              __builtin_offsetof(EFI_HTTP_TOKEN, Message) == 16);

// The token is an input the driver completes in place (Status, response
// headers and body), so it is not const.
struct EFI_HTTP_PROTOCOL {
  EFI_STATUS(EFIAPI *GetModeData)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *HttpConfigData);
  // A NULL HttpConfigData resets the child, after which it must be configured again before the
  // next request.
  EFI_STATUS(EFIAPI *Configure)(EFI_HTTP_PROTOCOL *This, const EFI_HTTP_CONFIG_DATA *HttpConfigData);
  EFI_STATUS(EFIAPI *Request)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
  // A NULL Token cancels everything pending on this child; a cancelled token completes with
  // EFI_ABORTED.
  EFI_STATUS(EFIAPI *Cancel)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
  EFI_STATUS(EFIAPI *Response)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
  EFI_STATUS(EFIAPI *Poll)(EFI_HTTP_PROTOCOL *This);
};
static_assert(sizeof(EFI_HTTP_PROTOCOL) == 48);
static_assert(__builtin_offsetof(EFI_HTTP_PROTOCOL, Request) == 16 && __builtin_offsetof(EFI_HTTP_PROTOCOL, Response) == 32 &&
              __builtin_offsetof(EFI_HTTP_PROTOCOL, Poll) == 40);
EFI_BIND_PROTOCOL_GUID(EFI_HTTP_PROTOCOL, gEfiHttpProtocolGuid);

// Its own type only so that the GUID binds to it; the table is the common one.
struct EFI_HTTP_SERVICE_BINDING_PROTOCOL : EFI_SERVICE_BINDING_PROTOCOL {};
// Adding a data member to the derived type would break the match with the common service binding
// table.
static_assert(sizeof(EFI_HTTP_SERVICE_BINDING_PROTOCOL) == sizeof(EFI_SERVICE_BINDING_PROTOCOL));
EFI_BIND_PROTOCOL_GUID(EFI_HTTP_SERVICE_BINDING_PROTOCOL, gEfiHttpServiceBindingProtocolGuid);
