#ifndef TDSTEXT_H
#define TDSTEXT_H

/*
 * Fast text forms of values, byte for byte what the C library prints, for the paths that
 * turn every value of a result into text.
 */

#include <stddef.h>

/* room for any text of tds_float_text, terminator included */
#define TDS_FLOAT_TEXT_SIZE 32

/*
 * "%.<digits>g" of v (digits 1..17), as printf and std::to_chars with that precision write
 * it; "inf", "-inf", "nan" and "-nan" for the values that are no number. The text and a
 * terminator go to out (TDS_FLOAT_TEXT_SIZE bytes); the result is the text's length.
 */
size_t tds_float_text(double v, int digits, char *out);

#endif /* TDSTEXT_H */
