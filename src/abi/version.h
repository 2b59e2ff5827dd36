/* The driver's version as the control protocol states it: the API version
 * both sides compare in the handshake (a library opens a control device
 * only when the driver answers exactly this major and minor), the release
 * numbers as text, and the full version text the driver reports.
 *
 * Plain C; includes nothing. */
#ifndef ABI_VERSION_H
#define ABI_VERSION_H

#define NORWYN_API_VERSION_MAJOR 63u
#define NORWYN_API_VERSION_MINOR 5u
#define NORWYN_RELEASE_MAJOR_TEXT "3"
#define NORWYN_RELEASE_MINOR_TEXT "2"
#define NORWYN_RELEASE_MICRO_TEXT "11"
#define NORWYN_RELEASE_BUILD_TEXT "1581"
#define NORWYN_VERSION_TEXT "3.2.11.1581 thornwall@c4965ee1f0b2"

#endif /* ABI_VERSION_H */
