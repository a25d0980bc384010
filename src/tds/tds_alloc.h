#ifndef TDS_ALLOC_H
#define TDS_ALLOC_H

/*
 * Every allocation of the library goes through here. Tests set tds_alloc_fail_countdown to n
 * to make the (n+1)-th allocation from here on fail, so every out-of-memory path can be
 * walked; -1 (the default) never fails.
 */

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern std::atomic<int> tds_alloc_fail_countdown;

/* Process-wide counter mixed into generated statement identifiers (tests may preset it). */
extern std::atomic<int> inc_num;

static inline bool tds_alloc_should_fail()
{
	int n = tds_alloc_fail_countdown.load(std::memory_order_relaxed);
	while (n >= 0) {
		if (tds_alloc_fail_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
			return n == 0;
	}
	return false;
}

static inline void *tds_malloc(size_t size)
{
	return tds_alloc_should_fail() ? nullptr : std::malloc(size ? size : 1);
}

static inline void *tds_calloc(size_t count, size_t size)
{
	return tds_alloc_should_fail() ? nullptr : std::calloc(count ? count : 1, size ? size : 1);
}

static inline void *tds_realloc(void *p, size_t size)
{
	return tds_alloc_should_fail() ? nullptr : std::realloc(p, size ? size : 1);
}

static inline char *tds_strdup(const char *s)
{
	const size_t len = std::strlen(s) + 1;
	char *copy = static_cast<char *>(tds_malloc(len));
	if (copy)
		std::memcpy(copy, s, len);
	return copy;
}

/* As vasprintf: the length written, or -1 with *out NULL when memory runs out. */
__attribute__((format(printf, 2, 0))) static inline int tds_vasprintf(char **out, const char *fmt, va_list ap)
{
	*out = nullptr;
	if (tds_alloc_should_fail())
		return -1;
	int n = vasprintf(out, fmt, ap);
	if (n < 0)
		*out = nullptr;
	return n;
}

__attribute__((format(printf, 2, 3))) static inline int tds_asprintf(char **out, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = tds_vasprintf(out, fmt, ap);
	va_end(ap);
	return n;
}

#endif /* TDS_ALLOC_H */
