#pragma once
// How the test components reach the script of the test that loaded them. The components are
// in-process servers, so the test program itself exports these functions and each component
// looks them up in its host process. In a process without them (a reader host the test started)
// a component sends the same hook calls over the test's relay pipe, named by the environment
// variable kTestComRelayVariable, which the host inherits from the test. Texts are UTF-8; texts handed out are freed with
// varnelle_test_com_free. component is "A" (reader A's control) or "B" (reader B's server).
#ifdef __cplusplus
extern "C" {
#endif

// One scripted operation on instance: *text, *code and *error (not empty: the call fails) are
// its outcome. An error text "#XXXXXXXX" is a failure status in hexadecimal with no description.
typedef void (*varnelle_test_com_call_fn)(const char* component, const char* operation, int instance,
                                          const char* args, char** text, int* code, char** error);
// A new object: its instance number, or 0 with *error set when the script refuses it.
typedef int (*varnelle_test_com_create_fn)(const char* component, char** error);
typedef void (*varnelle_test_com_destroy_fn)(const char* component, int instance);
// A COM-level event of the object (set-up, interface requests, closing, sinks); non-zero when the
// test has the object refuse it (an interface the object then lacks, for instance).
typedef int (*varnelle_test_com_event_fn)(const char* component, int instance, const char* event);
typedef void (*varnelle_test_com_free_fn)(char* text);

#ifdef __cplusplus
}
#endif

// Each relayed hook call is one message of texts each way (cards/host/HostProtocol.h framing):
//   call, component, operation, instance, args, thread  ->  text, code, error
//   create, component                                    ->  instance, error
//   destroy, component, instance                         ->  (nothing)
//   event, component, instance, event                    ->  "1" (refused) or "0"
#define kTestComRelayVariable "VARNELLE_TEST_COM_RELAY"
// Scripted errors that make a relayed call crash its process (an access violation) or exit it
// with code 3, as a faulty component would; or print to standard output and then succeed.
#define kTestComCrash "!crash"
#define kTestComExit "!exit"
#define kTestComPrint "!print"
