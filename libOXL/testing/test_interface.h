/* Test interface of the virtual camera library.
 *
 * Not part of the camera library's interface: tests reach it (for example
 * through ctypes on the very libOXL.so.1 that the Python module loaded) to
 * see what each library entry received and to script what it answers.
 *
 * Nothing is recorded or scripted until oxl_test_enable(1) or
 * oxl_test_reset() is called; until then (and with call tracing off, see
 * docs/tracing.md) every entry pays two relaxed atomic loads of one flag.
 *
 * Journal: each library entry appends {"call": NAME, "args": {...}}, where
 * NAME is the library's qualified name without the namespace
 * ("SystemListDevices", "Device::GetDeviceInfo", "X1::Capture") and args
 * holds what it received: numbers and enumeration values as integers,
 * handles as [slot, generation], texts as strings (null for a null pointer,
 * {"hex": "..."} for bytes that are not UTF-8), pointers as true/false
 * (non-null or null), records as objects of their fields.
 *
 * Scripts: oxl_test_script(NAME, SPEC) queues a script for the named entry.
 * SPEC is a JSON object:
 *   "times":    how many invocations it serves (default 1; -1 for all until reset)
 *   "delay_ms": sleep this long inside the call before going on
 *   "return":   answer this instead of doing the work: bool, integer, float,
 *               [slot, generation] for a handle, a record as an object, a text
 *               as a string, null (null pointer) or {"hex": "..."} (raw bytes)
 *   "out":      with "return", out-values to write, by parameter name; out-values
 *               not named are left untouched (a script with "return" and no
 *               "out" writes nothing)
 * A script without "return" only delays; the call then runs as usual.
 * Scripts of one name are used in the order they were queued.
 */
#ifndef OXL_TEST_INTERFACE_H
#define OXL_TEST_INTERFACE_H

#define OXL_TEST_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Turns recording and scripting on (1) or off (0). */
OXL_TEST_API void oxl_test_enable(int on);
/* Clears the journal and all scripts and turns recording on. */
OXL_TEST_API void oxl_test_reset(void);
/* The journal as a JSON array; valid until the calling thread's next call of this function. */
OXL_TEST_API const char* oxl_test_journal(void);
/* Queues a script; returns 0, or -1 if SPEC is not a JSON object (see oxl_test_error). */
OXL_TEST_API int oxl_test_script(const char* call, const char* spec_json);
/* Why the calling thread's last failing test-interface call failed. */
OXL_TEST_API const char* oxl_test_error(void);

#ifdef __cplusplus
}
#endif

#endif
