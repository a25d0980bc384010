// Per-locale defaults of a context: server character set, language and date format.

#include "tds.h"
#include "tds_alloc.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Builds a TDSLOCALE in layers from one config file: the "default" section first, then the section
// for the process locale. Both go through the same callback, so later values replace earlier ones.
// If the file cannot be opened, the newly allocated object is returned as it is.
#define LOCALES_FILE "/usr/local/etc/locales.conf"

static void tds_parse_locale(const char *option, const char *value, void *param)
{
	TDSLOCALE *locale = (TDSLOCALE *) param;
	char **member = nullptr;
	if (!strcmp(option, "charset"))
		member = &locale->server_charset;
	else if (!strcmp(option, "language"))
		member = &locale->language;
	else if (!strcmp(option, "date format"))
		member = &locale->date_fmt;
	if (!member)
		return;
	// An option may already be set by "default"; free accepts null for the first assignment.
	free(*member);
	*member = tds_strdup(value);
}

TDSLOCALE *tds_get_locale(void)
{
	TDSLOCALE *locale = tds_alloc_locale();
	if (!locale)
		return nullptr;

	TDSDUMP_LOG(TDS_DBG_INFO1, "Attempting to read locales.conf file\n");

	FILE *in = fopen(LOCALES_FILE, "r");
	if (!in)
		return locale;

	tds_read_conf_section(in, "default", tds_parse_locale, locale);

	// Only asked, never changed: the program owns the process locale.
	const char *name = setlocale(LC_ALL, nullptr);
	if (name && *name) {
		char buf[128];
		snprintf(buf, sizeof(buf), "%s", name);
		rewind(in);
		int found = tds_read_conf_section(in, buf, tds_parse_locale, locale);
		// Goes from specific to general until a section is found: de_DE.UTF-8@euro, de_DE.UTF-8,
		// de_DE, de.
		for (const char cut : {'@', '.', '_'}) {
			if (found)
				break;
			if (char *p = strrchr(buf, cut)) {
				*p = 0;
				rewind(in);
				found = tds_read_conf_section(in, buf, tds_parse_locale, locale);
			}
		}
	}
	fclose(in);
	return locale;
}
