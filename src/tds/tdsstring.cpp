// Owned, length-carrying strings. An empty DSTR points at the one shared empty text.
#include "tds.h"
#include "tds_alloc.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

const char tds_str_empty[1] = { 0 };

static void dstr_release(DSTR *s)
{
	if (s->dstr_s != tds_str_empty)
		free(s->dstr_s);
	tds_dstr_init(s);
}

DSTR *tds_dstr_free(DSTR *s)
{
	dstr_release(s);
	return s;
}

DSTR *tds_dstr_zero(DSTR *s)
{
	// explicit_bzero: the wipe precedes a free, and a plain memset there may be optimised away
	if (s->dstr_size)
		explicit_bzero(s->dstr_s, s->dstr_size);
	return s;
}

DSTR *tds_dstr_copyn(DSTR *s, const char *src, size_t length)
{
	if (length == 0) {
		dstr_release(s);
		return s;
	}
	// Build the new text before releasing the old one: src may point into it.
	char *buf = static_cast<char *>(tds_malloc(length + 1));
	if (!buf) {
		dstr_release(s);
		return nullptr;
	}
	memcpy(buf, src, length);
	buf[length] = 0;
	dstr_release(s);
	s->dstr_s = buf;
	s->dstr_size = length;
	return s;
}

DSTR *tds_dstr_copy(DSTR *s, const char *src)
{
	return tds_dstr_copyn(s, src, strlen(src));
}

DSTR *tds_dstr_dup(DSTR *s, const DSTR *src)
{
	return tds_dstr_copyn(s, src->dstr_s, src->dstr_size);
}

DSTR *tds_dstr_set(DSTR *s, char *src)
{
	size_t len = strlen(src);
	if (src == s->dstr_s) {
		// taking over our own buffer: only the length can change
		if (len == 0)
			dstr_release(s);
		else
			s->dstr_size = len;
		return s;
	}
	dstr_release(s);
	if (len == 0) {
		free(src);
		return s;
	}
	s->dstr_s = src;
	s->dstr_size = len;
	return s;
}

DSTR *tds_dstr_alloc(DSTR *s, size_t length)
{
	dstr_release(s);
	char *buf = static_cast<char *>(tds_malloc(length + 1));
	if (!buf)
		return nullptr;
	buf[0] = 0;
	s->dstr_s = buf;
	s->dstr_size = length;
	return s;
}

DSTR *tds_dstr_setlen(DSTR *s, size_t length)
{
	if (s->dstr_s == tds_str_empty || length > s->dstr_size)
		return s;
	s->dstr_size = length;
	s->dstr_s[length] = 0;
	return s;
}
