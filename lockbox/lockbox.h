#pragma once
// lockbox: encrypts and decrypts files with AES-128-ECB in the format that
// `openssl enc -aes-128-ecb -K <hex> -nosalt` writes and reads (raw 16-byte
// key, PKCS#7 padding, no header). The keys come from the environment:
// LOCKBOX_FILE_KEY for "en"/"de", LOCKBOX_IV_KEY for "eniv"/"deiv" and the
// batch routines; 32 hexadecimal digits each, never printed.
//
// Everything here is single-threaded: the batch routines work on the current
// directory and draw from the process's rand() sequence, which is never seeded.
#include <cstdio>

// Entry routine of the command line: `lockbox <en|de|eniv|deiv> <in> <out>`.
// Prints the usage text or "Error commands" on standard output when the
// command line does not fit. Returns 1, after naming the variable on standard
// error, when the key variable of the command is unset or empty; else 0.
int RunLockbox(int argc, char* argv[]);

// Encrypts (decrypts) `in` with the 32-hex-digit `key` into `out`.
// Returns -1 when `in` is missing, unreadable or empty, -2 when `key` is not
// 32 characters long (nothing printed, nothing written in both cases), and 1
// after an attempt. A failed attempt prints one line naming `in` and the
// problem on standard error and leaves any existing `out` as it was: the
// result is written beside `out` and renamed onto it only when complete.
// An `out` that is a symbolic link is written through: the file it leads to
// is replaced, in that file's directory, and the link stays. A replaced file
// keeps its permission bits; a new one is made with mode 0600.
int kt_ca_aes_en_file(const char* in, const char* key, const char* out);
int kt_ca_aes_de_file(const char* in, const char* key, const char* out);

// -1 for no name, -2 for an empty name, 0 when the file cannot be opened for
// reading, else its size in bytes (sizes beyond 2^31 - 1 read as 2^31 - 1).
int kt_get_file_length(const char* name);

// 1 when `name` is not empty and names an existing entry (a directory
// counts), else 0.
int kt_is_file_ok_unix(const char* name);

// -1 for no name or an empty name; else removes the file if it exists (a
// failed removal is not reported) and returns 1.
int kt_unlink(const char* name);

// Encrypts, with the iv key, every file of the current directory whose name
// contains "_pri." into "<name>.aes_en", printing "en  <name> ==> <name>.aes_en"
// for each, and removes a plaintext once a complete encrypted file of it
// exists. Names with ".aes_en" or ".aes_de" in them are left alone.
void kt_en_test();

// Decrypts, with the iv key, every "*.aes_en" file of the current directory
// into its name cut before the first ".aes_en"; the encrypted files stay.
void kt_de_test();

// Reads one line of `file` into `buffer` (at most size - 1 characters kept,
// the rest of the line dropped; "\r" dropped everywhere; "\n" consumed, not
// stored). Returns 1 when a line was read, 0 at end of file or for a size
// below 1, -1 when `buffer` or `file` is missing.
int kt_get_line(std::FILE* file, char* buffer, int size);

// Appends the formatted text to the file `name` (created when missing).
// Returns the count of characters written, a negative number when writing
// fails, -1 when the file cannot be opened.
int kt_output(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats a command of at most 1023 bytes and runs it through the system
// shell, waiting for it. A longer command is refused with a line on standard
// error and not run. Returns 1 in every case.
int kt_system(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The position of the terminating zero of `text` (no text gives none).
const char* kt_strend(const char* text);
