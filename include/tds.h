#ifndef TDS_H
#define TDS_H

/*
 * The protocol library's shared header: records, constants and the calls that the server
 * side, the pool and the query client use. Each area of the library keeps its declarations
 * in its own section below.
 */

#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <ctime>
#include <atomic>
#include <netinet/in.h>

/* ==== section: basics (scalar types, constants) ==== */

typedef uint8_t TDS_TINYINT;
typedef int16_t TDS_SMALLINT;
typedef uint16_t TDS_USMALLINT;
typedef int32_t TDS_INT;
typedef uint32_t TDS_UINT;
typedef int64_t TDS_INT8;
typedef uint64_t TDS_UINT8;
typedef char TDS_CHAR;
typedef unsigned char TDS_UCHAR;
typedef float TDS_REAL;
typedef double TDS_FLOAT;
typedef int TDS_SYS_SOCKET;
#define TDS_INVALID_SOCKET (-1)

/* status results */
#define TDS_FAIL 0
#define TDS_SUCCEED 1
#define TDS_NO_MORE_RESULTS 2
#define TDS_CANCELLED 3

/* handler answers */
#define TDS_INT_CONTINUE 1
#define TDS_INT_CANCEL 2
#define TDS_INT_TIMEOUT 3

typedef enum tds_encryption_level {
	TDS_ENCRYPTION_OFF = 0,
	TDS_ENCRYPTION_REQUEST = 1,
	TDS_ENCRYPTION_REQUIRE = 2
} TDS_ENCRYPTION_LEVEL;

/* packet types */
#define TDS_PKT_QUERY 1
#define TDS_PKT_LOGIN 2
#define TDS_PKT_RPC 3
#define TDS_PKT_REPLY 4
#define TDS_PKT_BULK 7
#define TDS_PKT_CANCEL 6
#define TDS_PKT_NORMAL 15
#define TDS_PKT_LOGIN7 16
#define TDS_PKT_SSPI 17
#define TDS_PKT_PRELOGIN 18

/* packet header status bit: the last packet of its message */
#define TDS_STATUS_EOM 0x01

/* DONE status bits */
#define TDS_DONE_MORE_RESULTS 0x1
#define TDS_DONE_ERROR 0x2
#define TDS_DONE_COUNT 0x10
#define TDS_DONE_CANCELLED 0x20

/* environment-change types */
#define TDS_ENVCHG_DATABASE 1
#define TDS_ENVCHG_LANGUAGE 2
#define TDS_ENVCHG_CHARSET 3
#define TDS_ENVCHG_PACKET_SIZE 4
#define TDS_ENVCHG_LCID 5
#define TDS_ENVCHG_COLLATION 7
#define TDS_ENVCHG_BEGIN_TRAN 8
#define TDS_ENVCHG_COMMIT_TRAN 9
#define TDS_ENVCHG_ROLLBACK_TRAN 10

/* result kinds stored by tds_process_tokens */
#define TDS_RESULT_ROW 4040
#define TDS_RESULT_PARAM 4042
#define TDS_RESULT_STATUS 4043
#define TDS_RESULT_MSG 4044
#define TDS_RESULT_COMPUTE 4045
#define TDS_RESULT_ROWFMT 4049
#define TDS_RESULT_COMPUTEFMT 4050
#define TDS_RESULT_PARAMFMT 4051
#define TDS_RESULT_DONE 4052
#define TDS_RESULT_DONEPROC 4053
#define TDS_RESULT_DONEINPROC 4054
#define TDS_RESULT_OTHERS 4055

/* stop masks of tds_process_tokens */
#define TDS_RETURN_AFTER_OTHERS 0x1
#define TDS_STOP_BEFORE_OTHERS 0x2
#define TDS_RETURN_AFTER_ROWFMT 0x4
#define TDS_STOP_BEFORE_ROWFMT 0x8
#define TDS_RETURN_AFTER_COMPUTEFMT 0x10
#define TDS_STOP_BEFORE_COMPUTEFMT 0x20
#define TDS_RETURN_AFTER_PARAMFMT 0x40
#define TDS_STOP_BEFORE_PARAMFMT 0x80
#define TDS_RETURN_AFTER_DONE 0x100
#define TDS_STOP_BEFORE_DONE 0x200
#define TDS_RETURN_AFTER_ROW 0x400
#define TDS_STOP_BEFORE_ROW 0x800
#define TDS_RETURN_AFTER_COMPUTE 0x1000
#define TDS_STOP_BEFORE_COMPUTE 0x2000
#define TDS_RETURN_AFTER_PROC 0x4000
#define TDS_STOP_BEFORE_PROC 0x8000
#define TDS_RETURN_AFTER_MSG 0x10000
#define TDS_STOP_BEFORE_MSG 0x20000

#define STD_DATETIME_FMT "%b %e %Y %I:%M%p"

/* forward declarations of the records */
struct tds_context;
struct tds_locale;
struct tds_login;
struct tds_connection;
struct tds_socket;
struct tds_env;
struct tds_message;
struct tds_column;
struct tds_result_info;
struct tds_dynamic;
struct tds_cursor;
struct tds_authentication;
struct tdsiconvinfo;
typedef struct tds_context TDSCONTEXT;
typedef struct tds_locale TDSLOCALE;
typedef struct tds_login TDSLOGIN;
typedef struct tds_connection TDSCONNECTION;
typedef struct tds_socket TDSSOCKET;
typedef struct tds_env TDSENV;
typedef struct tds_message TDSMESSAGE;
typedef struct tds_column TDSCOLUMN;
typedef struct tds_result_info TDSRESULTINFO;
typedef struct tds_result_info TDSPARAMINFO;
typedef struct tds_result_info TDSCOMPUTEINFO;
typedef struct tds_dynamic TDSDYNAMIC;
typedef struct tds_cursor TDSCURSOR;
typedef struct tds_authentication TDSAUTHENTICATION;
typedef struct tdsiconvinfo TDSICONV;

/* ==== section: dstr (owned strings) ==== */

/* The shared empty text: never written, never freed. */
extern const char tds_str_empty[1];

typedef struct tds_dstr {
	char *dstr_s;		/* always zero-terminated; owned unless it is tds_str_empty */
	size_t dstr_size;	/* length without the terminator */
} DSTR;

static inline void tds_dstr_init(DSTR *s)
{
	s->dstr_s = const_cast<char *>(tds_str_empty);
	s->dstr_size = 0;
}
static inline bool tds_dstr_isempty(const DSTR *s) { return s->dstr_size == 0; }
static inline const char *tds_dstr_cstr(const DSTR *s) { return s->dstr_s; }
static inline char *tds_dstr_buf(DSTR *s) { return s->dstr_s; }
static inline size_t tds_dstr_len(const DSTR *s) { return s->dstr_size; }

DSTR *tds_dstr_copyn(DSTR *s, const char *src, size_t length);
DSTR *tds_dstr_copy(DSTR *s, const char *src);
DSTR *tds_dstr_dup(DSTR *s, const DSTR *src);
DSTR *tds_dstr_set(DSTR *s, char *src);
DSTR *tds_dstr_alloc(DSTR *s, size_t length);
DSTR *tds_dstr_setlen(DSTR *s, size_t length);
DSTR *tds_dstr_zero(DSTR *s);
DSTR *tds_dstr_free(DSTR *s);

/* ==== section: state and errors (query states, TDSERRNO, tdserror, SQLSTATE) ==== */

typedef enum tds_states {
	TDS_IDLE = 0,
	TDS_QUERYING = 1,
	TDS_PENDING = 2,
	TDS_READING = 3,
	TDS_DEAD = 4
} TDS_STATE;

/* client-side error numbers */
typedef enum tds_errno {
	TDSEOK = 1,
	TDSEVERDOWN = 100,
	TDSEICONVIU = 2400,
	TDSEICONVAVAIL = 2401,
	TDSEICONVO = 2402,
	TDSEICONVI = 2403,
	TDSEICONV2BIG = 2404,
	TDSEPORTINSTANCE = 2500,
	TDSESYNC = 20001,
	TDSEFCON = 20002,
	TDSETIME = 20003,
	TDSEREAD = 20004,
	TDSEWRIT = 20006,
	TDSESOCK = 20008,
	TDSECONN = 20009,
	TDSEMEM = 20010,
	TDSEINTF = 20012,
	TDSEUHST = 20013,
	TDSEPWD = 20014,
	TDSESEOF = 20017,
	TDSERPND = 20019,
	TDSEBTOK = 20020,
	TDSEOOB = 20022,
	TDSECLOS = 20056,
	TDSEUSCT = 20058,
	TDSEUTDS = 20146,
	TDSEEUNR = 20185,
	TDSECAP = 20203,
	TDSENEG = 20210,
	TDSEUMSG = 20212,
	TDSECAPTYP = 20213,
	TDSEBPROBADTYP = 20250,
	TDSECLOSEIN = 20292
} TDSERRNO;

typedef struct tds_error_message {
	TDSERRNO msgno;
	int severity;
	const char *msgtext;
} TDS_ERROR_MESSAGE;

/* Ends with a row numbered 0 that answers every number without a row of its own. */
extern const TDS_ERROR_MESSAGE tds_error_messages[];

TDS_STATE tds_set_state(TDSSOCKET *tds, TDS_STATE state);
int tdserror(const TDSCONTEXT *tds_ctx, TDSSOCKET *tds, int msgno, int errnum);
/* The same, with a text of the caller's in place of the table's (which names the value at fault). */
int tdserror_text(const TDSCONTEXT *tds_ctx, TDSSOCKET *tds, int msgno, int errnum, const char *text);
const char *retname(int retcode);
int tds_version(const TDSSOCKET *tds_socket, char *pversion_string);
int tds_swap_bytes(void *buf, int bytes);
unsigned int tds_gettime_ms(void);
int tds_get_req_capability(const TDSSOCKET *tds, int cap);

/* SQLSTATE codes; the caller frees the result */
char *tds_alloc_client_sqlstate(int msgno);
char *tds_alloc_lookup_sqlstate(TDSSOCKET *tds, int msgno);

/* ==== section: data types (server type codes, sizes, names) ==== */

typedef enum tds_server_type {
	SYBVOID = 31,
	SYBIMAGE = 34,
	SYBTEXT = 35,
	SYBUNIQUE = 36,
	SYBBLOB = 36,
	SYBVARBINARY = 37,
	SYBINTN = 38,
	SYBVARCHAR = 39,
	SYBBINARY = 45,
	SYBINTERVAL = 46,
	SYBCHAR = 47,
	SYBINT1 = 48,
	SYBDATE = 49,
	SYBBIT = 50,
	SYBTIME = 51,
	SYBINT2 = 52,
	SYBINT4 = 56,
	SYBDATETIME4 = 58,
	SYBREAL = 59,
	SYBMONEY = 60,
	SYBDATETIME = 61,
	SYBFLT8 = 62,
	SYBUINT1 = 64,
	SYBUINT2 = 65,
	SYBUINT4 = 66,
	SYBUINT8 = 67,
	SYBUINTN = 68,
	SYBVARIANT = 98,
	SYBNTEXT = 99,
	SYBNVARCHAR = 103,
	SYBSENSITIVITY = 103,
	SYBBITN = 104,
	SYBBOUNDARY = 104,
	SYBDECIMAL = 106,
	SYBNUMERIC = 108,
	SYBFLTN = 109,
	SYBMONEYN = 110,
	SYBDATETIMN = 111,
	SYBMONEY4 = 122,
	SYBDATEN = 123,
	SYBINT8 = 127,
	SYBTIMEN = 147,
	SYBXML = 163,
	XSYBVARBINARY = 165,
	XSYBVARCHAR = 167,
	XSYBBINARY = 173,
	SYBUNITEXT = 174,
	XSYBCHAR = 175,
	SYBLONGCHAR = 175,
	SYBSINT1 = 176,
	SYB5INT8 = 191,
	SYBLONGBINARY = 225,
	XSYBNVARCHAR = 231,
	XSYBNCHAR = 239,
	SYBMSUDT = 240,
	SYBMSXML = 241
} TDS_SERVER_TYPE;

/* Values as held in memory (host byte order); the readers and writers swap for the wire. */

#define MAXPRECISION 77

typedef struct tdsnumeric {
	unsigned char precision;
	unsigned char scale;
	unsigned char array[33]; /* sign byte (1 negative), then the magnitude, most significant first */
} TDS_NUMERIC;

typedef struct tdsoldmoney {
	TDS_INT mnyhigh;
	TDS_UINT mnylow;
} TDS_OLD_MONEY;

/* amounts in units of 1/10000 */
typedef union tdsmoney {
	TDS_OLD_MONEY tdsoldmoney;
	TDS_INT8 mny;
} TDS_MONEY;

typedef struct tdsmoney4 {
	TDS_INT mny4;
} TDS_MONEY4;

typedef struct tdsdatetime {
	TDS_INT dtdays; /* days since 1900-01-01 */
	TDS_INT dttime; /* 1/300 s ticks since midnight */
} TDS_DATETIME;

typedef struct tdsdatetime4 {
	TDS_USMALLINT days;
	TDS_USMALLINT minutes;
} TDS_DATETIME4;

typedef struct tdsunique {
	TDS_UINT Data1;
	TDS_USMALLINT Data2;
	TDS_USMALLINT Data3;
	TDS_UCHAR Data4[8];
} TDS_UNIQUE;

/* storage bytes of a decimal by precision, sign byte included */
extern const int tds_numeric_bytes_per_prec[];

int tds_get_size_by_type(int servertype);
int tds_get_varint_size(TDSSOCKET *tds, int datatype);
int tds_get_cardinal_type(int datatype, int usertype);
int tds_get_conversion_type(int srctype, int colsize);
void tds_set_column_type(TDSSOCKET *tds, TDSCOLUMN *curcol, int type);
int tds_data_get_info(TDSSOCKET *tds, TDSCOLUMN *col);
void tds_set_param_type(TDSSOCKET *tds, TDSCOLUMN *curcol, TDS_SERVER_TYPE type);
const char *tds_prtype(int token);
const char *tds_token_name(unsigned char marker);
const char *tds_pr_op(int op);

/* ==== section: records (context, locale, login, connection, socket, env, message) ==== */

#define TDS_MAX_CAPABILITY 22

/* TDS 5.0 capability token data sent by default. */
extern const unsigned char defaultcaps[TDS_MAX_CAPABILITY];

struct tds_locale {
	char *language;
	char *server_charset;
	char *date_fmt;
};

struct tds_message {
	TDS_CHAR *server;
	TDS_CHAR *message;
	TDS_CHAR *proc_name;
	TDS_CHAR *sql_state;
	TDS_UINT msgno;
	TDS_INT line_number;
	TDS_SMALLINT state;
	TDS_TINYINT priv_msg_type;
	TDS_TINYINT severity;
	int oserr;
};

struct tds_context {
	TDSLOCALE *locale;
	void *parent;
	int (*msg_handler)(const TDSCONTEXT *ctx, TDSSOCKET *tds, TDSMESSAGE *msg);
	int (*err_handler)(const TDSCONTEXT *ctx, TDSSOCKET *tds, TDSMESSAGE *msg);
	int (*int_handler)(void *parent);
};

struct tds_login {
	DSTR server_name;
	int port;
	TDS_USMALLINT tds_version;
	int block_size;
	DSTR language;
	DSTR server_charset;
	TDS_INT connect_timeout;
	DSTR client_host_name;
	DSTR app_name;
	DSTR user_name;
	DSTR password;
	DSTR library;
	TDS_TINYINT encryption_level;
	TDS_INT query_timeout;
	unsigned char capabilities[TDS_MAX_CAPABILITY];
	DSTR client_charset;
	DSTR database;
	unsigned int bulk_copy:1;
	unsigned int suppress_language:1;
};

struct tds_connection {
	DSTR server_name;
	int port;
	TDS_USMALLINT tds_version;
	int block_size;
	DSTR language;
	DSTR server_charset;
	TDS_INT connect_timeout;
	DSTR client_host_name;
	DSTR server_host_name;
	DSTR server_realm_name;
	DSTR app_name;
	DSTR user_name;
	DSTR password;
	DSTR library;
	TDS_TINYINT encryption_level;
	TDS_INT query_timeout;
	unsigned char capabilities[TDS_MAX_CAPABILITY];
	unsigned char option_flag2;
	DSTR client_charset;
	DSTR ip_addr;
	DSTR instance_name;
	DSTR database;
	DSTR dump_file;
	int debug_flags;
	int text_size;
	unsigned int broken_dates:1;
	unsigned int emul_little_endian:1;
	unsigned int bulk_copy:1;
	unsigned int suppress_language:1;
	unsigned int gssapi_use_delegation:1;
	unsigned int use_ntlmv2:1;
};

struct tds_env {
	int block_size;
	char *language;
	char *charset;
	char *database;
};

struct tds_socket {
	TDS_SYS_SOCKET s;
	TDS_USMALLINT tds_version;
	TDS_UINT product_version;
	char *product_name;
	unsigned char capabilities[TDS_MAX_CAPABILITY];
	unsigned int broken_dates:1;
	unsigned int emul_little_endian:1;
	unsigned int use_iconv:1;
	unsigned int tds71rev1:1;
	unsigned char *in_buf;
	unsigned char *out_buf;
	unsigned int in_buf_max;
	unsigned in_pos;
	unsigned out_pos;
	unsigned in_len;
	unsigned char in_flag;
	unsigned char out_flag;
	void *parent;
	TDSRESULTINFO *current_results;
	TDSRESULTINFO *res_info;
	TDS_INT num_comp_info;
	TDSCOMPUTEINFO **comp_info;
	TDSPARAMINFO *param_info;
	TDSCURSOR *cur_cursor;
	TDSCURSOR *cursors;
	TDS_TINYINT has_status;
	TDS_INT ret_status;
	TDS_STATE state;
	volatile unsigned char in_cancel;
	TDS_INT8 rows_affected;
	TDS_INT query_timeout;
	TDSENV env;
	TDSDYNAMIC *cur_dyn;
	TDSDYNAMIC *dyns;
	const TDSCONTEXT *tds_ctx;
	int char_conv_count;
	TDSICONV **char_convs;
	int char_conv_capacity; /* entries of char_convs that hold records (blocks of 4) */
	TDSCONNECTION *connection;
	int spid;
	TDS_UCHAR collation[5];
	TDS_UCHAR tds9_transaction[8];
	void (*env_chg_func)(TDSSOCKET *tds, int type, char *oldval, char *newval);
	int internal_sp_called;
	void *tls_session;
	void *tls_credentials;
	TDSAUTHENTICATION *authentication;
	int option_value;
	/* bookkeeping of the packet writers (net, packet writers) */
	unsigned char out_sending;	/* a packet is on its way out: an attention must wait */
	unsigned char out_error;	/* the message being built must not be sent */
	unsigned char out_partial;	/* packets of the message being built have gone out */
	/* bookkeeping of the packet reader (net) */
	unsigned char in_ahead[8];	/* start of the next packet's header, read with this packet */
	unsigned char in_ahead_len;
	/* bookkeeping of the token reader (token): reads held within a token's declared length */
	unsigned char in_bounded;	/* in_token_left bounds every read */
	unsigned char in_overrun;	/* a read would have run past the token: input dropped, closed */
	TDS_INT8 in_token_left;		/* bytes of the bounded token not read yet */
};

TDSCONTEXT *tds_alloc_context(void *parent);
void tds_free_context(TDSCONTEXT *context);
TDSLOCALE *tds_alloc_locale(void);
void tds_free_locale(TDSLOCALE *locale);
TDSLOGIN *tds_alloc_login(void);
void tds_free_login(TDSLOGIN *login);
TDSCONNECTION *tds_alloc_connection(TDSLOCALE *locale);
void tds_free_connection(TDSCONNECTION *connection);
TDSSOCKET *tds_alloc_socket(TDSCONTEXT *context, int bufsize);
TDSSOCKET *tds_realloc_socket(TDSSOCKET *tds, int bufsize);
void tds_free_socket(TDSSOCKET *tds);
void tds_free_env(TDSSOCKET *tds);
void tds_free_msg(TDSMESSAGE *message);
void tds_set_parent(TDSSOCKET *tds, void *the_parent);
void tds_getmac(TDS_SYS_SOCKET s, unsigned char mac[6]);
int winsock_initialized(void);

/* ==== section: results (result sets, columns, blobs, variants, bcp) ==== */

typedef struct tds_bcpcoldata {
	TDS_UCHAR *data;
	TDS_INT datalen;
	TDS_INT is_null;
} BCPCOLDATA;

typedef struct tds_blob {
	TDS_CHAR *textvalue;
	TDS_CHAR textptr[16];
	TDS_CHAR timestamp[8];
} TDSBLOB;

typedef struct tds_variant {
	TDS_CHAR *data;
	TDS_INT size;
	TDS_INT data_len;
	TDS_UCHAR type;
	TDS_UCHAR collation[5];
} TDSVARIANT;

struct tds_column {
	TDS_SMALLINT column_type;
	TDS_INT column_usertype;
	TDS_INT column_flags;
	TDS_INT column_size;
	TDS_TINYINT column_varint_size;
	TDS_TINYINT column_prec;
	TDS_TINYINT column_scale;
	TDS_SMALLINT column_namelen;
	TDS_SMALLINT table_namelen;
	struct {
		TDS_SMALLINT column_type;
		TDS_INT column_size;
	} on_server;
	TDSICONV *char_conv;
	TDS_CHAR table_name[512];
	TDS_CHAR column_name[512];
	char *table_column_name;
	unsigned char *column_data;
	void (*column_data_free)(TDSCOLUMN *column);
	unsigned int column_nullable:1;
	unsigned int column_writeable:1;
	unsigned int column_identity:1;
	unsigned int column_key:1;
	unsigned int column_hidden:1;
	unsigned int column_output:1;
	unsigned int column_timestamp:1;
	TDS_UCHAR column_collation[5];
	TDS_TINYINT column_operator;
	TDS_SMALLINT column_operand;
	TDS_INT column_cur_size;
	TDS_SMALLINT column_bindtype;
	TDS_SMALLINT column_bindfmt;
	TDS_UINT column_bindlen;
	TDS_SMALLINT *column_nullbind;
	TDS_CHAR *column_varaddr;
	TDS_INT *column_lenbind;
	TDS_INT column_textpos;
	TDS_INT column_text_sqlgetdatapos;
	TDS_CHAR column_text_sqlputdatainfo;
	BCPCOLDATA *bcp_column_data;
	TDS_INT bcp_prefix_len;
	TDS_INT bcp_term_len;
	TDS_CHAR *bcp_terminator;
};

struct tds_result_info {
	TDS_SMALLINT num_cols;
	TDSCOLUMN **columns;
	TDS_INT row_size;
	TDS_INT ref_count;
	unsigned char *current_row;
	void (*row_free)(TDSRESULTINFO *result, unsigned char *row);
	TDS_SMALLINT rows_exist;
	TDS_INT row_count;
	TDS_TINYINT more_results;
	TDS_SMALLINT computeid;
	TDS_SMALLINT *bycolumns;
	TDS_SMALLINT by_cols;
};

TDSRESULTINFO *tds_alloc_results(int num_cols);
int tds_alloc_row(TDSRESULTINFO *res_info);
int tds_alloc_compute_row(TDSCOMPUTEINFO *res_info);
TDSCOMPUTEINFO **tds_alloc_compute_results(TDSSOCKET *tds, int num_cols, int by_cols);
TDSPARAMINFO *tds_alloc_param_result(TDSPARAMINFO *old_param);
void tds_free_param_result(TDSPARAMINFO *param_info);
void *tds_alloc_param_data(TDSCOLUMN *curparam);
void tds_free_row(TDSRESULTINFO *res_info, unsigned char *row);
void tds_free_results(TDSRESULTINFO *res_info);
void tds_free_param_results(TDSPARAMINFO *param_info);
void tds_free_all_results(TDSSOCKET *tds);
BCPCOLDATA *tds_alloc_bcp_column_data(int column_size);
void tds_free_bcp_column_data(BCPCOLDATA *coldata);

/* ==== section: dynamic statements and cursors ==== */

typedef enum tds_cursor_state {
	TDS_CURSOR_STATE_UNACTIONED = 0,
	TDS_CURSOR_STATE_REQUESTED = 1,
	TDS_CURSOR_STATE_SENT = 2,
	TDS_CURSOR_STATE_ACTIONED = 3
} TDS_CURSOR_STATE;

typedef struct tds_cursor_status {
	TDS_CURSOR_STATE declare;
	TDS_CURSOR_STATE cursor_row;
	TDS_CURSOR_STATE open;
	TDS_CURSOR_STATE fetch;
	TDS_CURSOR_STATE close;
	TDS_CURSOR_STATE dealloc;
} TDS_CURSOR_STATUS;

struct tds_dynamic {
	TDSDYNAMIC *next;
	char id[30];
	TDS_INT num_id;
	TDSPARAMINFO *res_info;
	TDSPARAMINFO *params;
	int emulated;
	char *query;
};

struct tds_cursor {
	TDSCURSOR *next;
	TDS_INT ref_count;
	TDS_TINYINT cursor_name_len;
	char *cursor_name;
	TDS_INT cursor_id;
	TDS_TINYINT options;
	TDS_TINYINT hasargs;
	TDS_USMALLINT query_len;
	char *query;
	TDS_INT cursor_rows;
	TDS_CURSOR_STATUS status;
	TDS_SMALLINT srv_status;
	TDSRESULTINFO *res_info;
	TDS_INT type;
	TDS_INT concurrency;
};

char *tds_get_dynid(TDSSOCKET *tds, char *id);
TDSDYNAMIC *tds_alloc_dynamic(TDSSOCKET *tds, const char *id);
void tds_free_input_params(TDSDYNAMIC *dyn);
void tds_free_dynamic(TDSSOCKET *tds, TDSDYNAMIC *dyn);
TDSCURSOR *tds_alloc_cursor(TDSSOCKET *tds, const char *name, TDS_INT namelen, const char *query, TDS_INT querylen);
void tds_cursor_deallocated(TDSSOCKET *tds, TDSCURSOR *cursor);
void tds_release_cursor(TDSSOCKET *tds, TDSCURSOR *cursor);

/* ==== section: trace log ==== */

/* Version text of this build, shown in the trace banner. */
#define TDS_VERSION_NO "velquin v0.91.85"

/* level_line arguments: the caller's file, then line * 16 + level */
#define TDS_DBG_LOGIN __FILE__, ((__LINE__ << 4) | 11)
#define TDS_DBG_HEADER __FILE__, ((__LINE__ << 4) | 10)
#define TDS_DBG_FUNC __FILE__, ((__LINE__ << 4) | 7)
#define TDS_DBG_INFO2 __FILE__, ((__LINE__ << 4) | 6)
#define TDS_DBG_INFO1 __FILE__, ((__LINE__ << 4) | 5)
#define TDS_DBG_NETWORK __FILE__, ((__LINE__ << 4) | 4)
#define TDS_DBG_WARN __FILE__, ((__LINE__ << 4) | 3)
#define TDS_DBG_ERROR __FILE__, ((__LINE__ << 4) | 2)
#define TDS_DBG_SEVERE __FILE__, ((__LINE__ << 4) | 1)

#define TDS_DBGFLAG_PID 0x1000
#define TDS_DBGFLAG_TIME 0x2000
#define TDS_DBGFLAG_SOURCE 0x4000

/*
 * The trace switch. Every call site tests it before building trace arguments, from any
 * thread, so it is atomic: the test stays one load and is never a data race.
 */
extern std::atomic<int> tds_write_dump;
extern int tds_debug_flags;
extern int tds_g_append_mode;

int tdsdump_open(const char *filename);
void tdsdump_close(void);
void tdsdump_on(void);
void tdsdump_off(void);
int tdsdump_isopen(void);
void tdsdump_log(const char *file, unsigned int level_line, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
void tdsdump_dump_buf(const char *file, unsigned int level_line, const char *msg, const void *buf,
		      size_t length);
void tdsdump_col(const TDSCOLUMN *col);

/*
 * Every trace call goes through these: the switch is tested before any argument is built, so a
 * switched-off trace costs one test and no call site repeats the guard.
 */
#define TDSDUMP_LOG(...)                                  \
	do {                                              \
		if (tds_write_dump)                       \
			tdsdump_log(__VA_ARGS__);         \
	} while (0)
#define TDSDUMP_BUF(...)                                  \
	do {                                              \
		if (tds_write_dump)                       \
			tdsdump_dump_buf(__VA_ARGS__);    \
	} while (0)

/* ==== section: reentrant system wrappers ==== */

struct tm *tds_localtime_r(const time_t *timep, struct tm *result);
char *tds_timestamp_str(char *str, int maxlen);
struct hostent *tds_gethostbyname_r(const char *servername, struct hostent *result, char *buffer,
				    int buflen, int *h_errnop);
const char *tds_inet_ntoa_r(struct in_addr iaddr, char *ip, size_t len);
struct servent *tds_getservbyname_r(const char *name, const char *proto, struct servent *result,
				    char *buffer, size_t buflen);
char *tds_get_homedir(void);

/* ==== section: net (transport and packet framing) ==== */

/* readiness kinds of tds_select (poll events) */
#define TDSSELREAD 0x001
#define TDSSELWRITE 0x004

/* a packet header is 8 bytes; its 16-bit length field counts the header too */
#define TDS_HEADER_SIZE 8
#define TDS_MAX_PACKET_SIZE 65535u

TDSERRNO tds_open_socket(TDSSOCKET *tds, const char *ip_addr, unsigned int port, int timeout,
			 int *p_oserr);
int tds_close_socket(TDSSOCKET *tds);
int tds_select(TDSSOCKET *tds, unsigned tds_sel, int timeout_seconds);
int tds_goodread(TDSSOCKET *tds, unsigned char *buf, int buflen, unsigned char unfinished);
int tds_read_packet(TDSSOCKET *tds);
int tds_lastpacket(TDSSOCKET *tds);
int tds_goodwrite(TDSSOCKET *tds, const unsigned char *buffer, size_t len, unsigned char last);
int tds_write_packet(TDSSOCKET *tds, unsigned char final);

/* ==== section: packet writers ==== */

int tds_init_write_buf(TDSSOCKET *tds);
int tds_put_byte(TDSSOCKET *tds, unsigned char c);
int tds_put_n(TDSSOCKET *tds, const void *buf, size_t n);
int tds_put_smallint(TDSSOCKET *tds, TDS_SMALLINT si);
int tds_put_int(TDSSOCKET *tds, TDS_INT i);
int tds_put_int8(TDSSOCKET *tds, TDS_INT8 i);
int tds_put_buf(TDSSOCKET *tds, const unsigned char *buf, int dsize, int ssize);
/*
 * Bytes written, or -1 when a character could not be converted: the message being built is
 * then dropped and its flush fails (the connection is closed if packets of it went out).
 */
int tds_put_string(TDSSOCKET *tds, const char *s, int len);
int tds_flush_packet(TDSSOCKET *tds);

/* ==== section: packet readers ==== */

unsigned char tds_get_byte(TDSSOCKET *tds);
void tds_unget_byte(TDSSOCKET *tds);
unsigned char tds_peek(TDSSOCKET *tds);
TDS_SMALLINT tds_get_smallint(TDSSOCKET *tds);
TDS_INT tds_get_int(TDSSOCKET *tds);
TDS_INT8 tds_get_int8(TDSSOCKET *tds);
/* NULL when the bytes could not be read; a non-NULL pointer otherwise, also when skipping */
void *tds_get_n(TDSSOCKET *tds, void *dest, int need);
/*
 * Bytes stored in dest (characters when dest is NULL), or -1 when the string did not fit
 * dest_size (the rest of it is skipped on the wire) or could not be read.
 */
int tds_get_string(TDSSOCKET *tds, int string_len, char *dest, size_t dest_size);
int tds_get_char_data(TDSSOCKET *tds, char *row_buffer, size_t wire_size, TDSCOLUMN *curcol);
/*
 * Converts wire bytes into *outbuf; on return *wire_size holds the wire bytes that did not
 * reach the output (skipped on the wire when the output ran out), 0 when all were converted.
 */
int read_and_convert(TDSSOCKET *tds, TDSICONV *char_conv, size_t *wire_size, char **outbuf,
		     size_t *outbytesleft);
/*
 * The same into an output that grows: when it is full, grow(grow_arg, outbuf, outbytesleft)
 * may move the buffer and add room (true), or refuse (false) as when there is no more room.
 */
typedef bool (*TDS_GROW_OUTPUT)(void *grow_arg, char **outbuf, size_t *outbytesleft);
int read_and_convert_growing(TDSSOCKET *tds, TDSICONV *char_conv, size_t *wire_size, char **outbuf,
			     size_t *outbytesleft, TDS_GROW_OUTPUT grow, void *grow_arg);

/* ==== section: cancel and quoting ==== */

int tds_send_cancel(TDSSOCKET *tds);
int tds_quote_id(TDSSOCKET *tds, char *buffer, const char *id, int idlen);
int tds_quote_string(TDSSOCKET *tds, char *buffer, const char *str, int len);

/* ==== section: token reader ==== */

/* reply token markers (named as tds_token_name prints them) */
#ifndef TDS5_PARAMFMT2_TOKEN
#define TDS5_PARAMFMT2_TOKEN 0x20
#define TDS_LANGUAGE_TOKEN 0x21
#define TDS_ORDERBY2_TOKEN 0x22
#define TDS_ROWFMT2_TOKEN 0x61
#define TDS_LOGOUT_TOKEN 0x71
#define TDS_RETURNSTATUS_TOKEN 0x79
#define TDS_PROCID_TOKEN 0x7C
#define TDS7_RESULT_TOKEN 0x81
#define TDS_CURINFO_TOKEN 0x83
#define TDS7_COMPUTE_RESULT_TOKEN 0x88
#define TDS_COLNAME_TOKEN 0xA0
#define TDS_COLFMT_TOKEN 0xA1
#define TDS_DYNAMIC2_TOKEN 0xA3
#define TDS_TABNAME_TOKEN 0xA4
#define TDS_COLINFO_TOKEN 0xA5
#define TDS_OPTIONCMD_TOKEN 0xA6
#define TDS_COMPUTE_NAMES_TOKEN 0xA7
#define TDS_COMPUTE_RESULT_TOKEN 0xA8
#define TDS_ORDERBY_TOKEN 0xA9
#define TDS_ERROR_TOKEN 0xAA
#define TDS_INFO_TOKEN 0xAB
#define TDS_PARAM_TOKEN 0xAC
#define TDS_LOGINACK_TOKEN 0xAD
#define TDS_CONTROL_TOKEN 0xAE
#define TDS_ROW_TOKEN 0xD1
#define TDS_NBC_ROW_TOKEN 0xD2
#define TDS_CMP_ROW_TOKEN 0xD3
#define TDS5_PARAMS_TOKEN 0xD7
#define TDS_CAPABILITY_TOKEN 0xE2
#define TDS_ENVCHANGE_TOKEN 0xE3
#define TDS_EED_TOKEN 0xE5
#define TDS_DBRPC_TOKEN 0xE6
#define TDS5_DYNAMIC_TOKEN 0xE7
#define TDS5_PARAMFMT_TOKEN 0xEC
#define TDS_AUTH_TOKEN 0xED
#define TDS_RESULT_TOKEN 0xEE
#define TDS_DONE_TOKEN 0xFD
#define TDS_DONEPROC_TOKEN 0xFE
#define TDS_DONEINPROC_TOKEN 0xFF
#endif

/* numbers of the library's own procedure calls (internal_sp_called) */
#ifndef TDS_SP_CURSOR
#define TDS_SP_CURSOR 1
#define TDS_SP_CURSOROPEN 2
#define TDS_SP_CURSORPREPARE 3
#define TDS_SP_CURSOREXECUTE 4
#define TDS_SP_CURSORPREPEXEC 5
#define TDS_SP_CURSORUNPREPARE 6
#define TDS_SP_CURSORFETCH 7
#define TDS_SP_CURSOROPTION 8
#define TDS_SP_CURSORCLOSE 9
#define TDS_SP_EXECUTESQL 10
#define TDS_SP_PREPARE 11
#define TDS_SP_EXECUTE 12
#define TDS_SP_PREPEXEC 13
#define TDS_SP_PREPEXECRPC 14
#define TDS_SP_UNPREPARE 15
#endif

/* OPTIONCMD command that answers an option query */
#ifndef TDS_OPT_INFO
#define TDS_OPT_INFO 4
#endif

/* names of a COLNAME, TABNAME or COMPUTE_NAMES token while it is read */
struct namelist {
	char *name;
	struct namelist *next;
};

/* dispatch */
int tds_process_tokens(TDSSOCKET *tds, TDS_INT *result_type, int *done_flags, unsigned flag);
int tds_process_default_tokens(TDSSOCKET *tds, int marker);
int tds_process_simple_query(TDSSOCKET *tds);
int tds_process_cancel(TDSSOCKET *tds);
int tds_get_token_size(int marker);

/* login reply */
int tds_process_login_tokens(TDSSOCKET *tds);
int tds_set_spid(TDSSOCKET *tds);
int tds_process_auth(TDSSOCKET *tds);

/* completion, environment changes, messages */
int tds_process_end(TDSSOCKET *tds, int marker, int *flags_parm);
int tds_process_env_chg(TDSSOCKET *tds);
int tds_process_msg(TDSSOCKET *tds, int marker);
int tds_alloc_get_string(TDSSOCKET *tds, char **string, int len);

/* result metadata */
int tds_process_col_name(TDSSOCKET *tds);
int tds_process_col_fmt(TDSSOCKET *tds);
int tds_process_tabname(TDSSOCKET *tds);
int tds_process_colinfo(TDSSOCKET *tds, char **names, int num_names);
int tds7_process_result(TDSSOCKET *tds);
int tds7_get_data_info(TDSSOCKET *tds, TDSCOLUMN *curcol);
int tds_process_result(TDSSOCKET *tds);
int tds_get_data_info(TDSSOCKET *tds, TDSCOLUMN *curcol, int is_param);
int tds5_process_result(TDSSOCKET *tds);
int tds_read_namelist(TDSSOCKET *tds, int remainder, struct namelist **p_head, int large);
void tds_free_namelist(struct namelist *head);
int tds8_read_table_names(TDSSOCKET *tds, int remainder, struct namelist **p_head);
void adjust_character_column_size(TDSSOCKET *tds, TDSCOLUMN *curcol);
int determine_adjusted_size(const TDSICONV *char_conv, int size);

/* row data */
int tds_process_row(TDSSOCKET *tds);
int tds_get_data(TDSSOCKET *tds, TDSCOLUMN *curcol);
int tds9_get_varmax(TDSSOCKET *tds, TDSCOLUMN *curcol);
int tds7_get_variant(TDSSOCKET *tds, TDSCOLUMN *curcol);
void tds_swap_datatype(int coltype, unsigned char *buf);
struct tdsnumeric;
void tds_swap_numeric(struct tdsnumeric *num);

/* dynamic statements, parameter formats, cursor status, option answers */
TDSDYNAMIC *tds_lookup_dynamic(TDSSOCKET *tds, const char *id);
TDSDYNAMIC *tds_process_dynamic(TDSSOCKET *tds);
int tds_process_dyn_result(TDSSOCKET *tds);
int tds5_process_dyn_result2(TDSSOCKET *tds);
int tds_process_cursor_tokens(TDSSOCKET *tds);
int tds5_process_optioncmd(TDSSOCKET *tds);

/* output parameters and compute rows */
int tds_process_param_result_tokens(TDSSOCKET *tds);
int tds_process_param_result(TDSSOCKET *tds, TDSPARAMINFO **pinfo);
int tds_process_params_result_token(TDSSOCKET *tds);
int tds_process_compute_names(TDSSOCKET *tds);
int tds_process_compute_result(TDSSOCKET *tds);
int tds7_process_compute_result(TDSSOCKET *tds);
int tds_process_compute(TDSSOCKET *tds, TDS_INT *pcomputeid);

/* ==== section: requests (queries, placeholders, parameters, rpc, cursors, options) ==== */

/* language queries and request framing */
int tds_submit_query(TDSSOCKET *tds, const char *query);
int tds_submit_query_params(TDSSOCKET *tds, const char *query, TDSPARAMINFO *params);
int tds_submit_queryf(TDSSOCKET *tds, const char *queryf, ...)
#if defined(__GNUC__)
	__attribute__((format(printf, 2, 3)))
#endif
	;
/* Opens a request: the state check of every request builder (TDS_FAIL when refused). */
int tds_request_open(TDSSOCKET *tds);
void tds_start_query(TDSSOCKET *tds);
int tds_query_flush_packet(TDSSOCKET *tds);
size_t tds_ascii_to_ucs2(char *buffer, const char *buf);
const char *tds_convert_string(TDSSOCKET *tds, TDSICONV *char_conv, const char *s, int len, size_t *out_len);

/* client-side placeholders */
const char *tds_skip_quoted(const char *s);
const char *tds_skip_comment(const char *s);
const char *tds_next_placeholder(const char *start);
int tds_count_placeholders(const char *query);
char *tds5_fix_dot_query(const char *query, size_t *query_len, TDSPARAMINFO *params);

/* placeholders in UCS-2LE text and TDS 7 parameter-definition texts */
struct tds_ids {
	const char *p;	/* start of a name in the UCS-2LE text (its '@'); NULL: none found */
	size_t len;	/* byte length of the name, '@' included */
};
const char *tds_skip_quoted_ucs2le(const char *s, const char *end);
const char *tds_skip_comment_ucs2le(const char *s, const char *end);
const char *tds_next_placeholder_ucs2le(const char *start, const char *end, int named);
int tds_count_placeholders_ucs2le(const char *query, const char *query_end);
char *tds7_build_param_def_from_query(TDSSOCKET *tds, const char *converted_query, size_t converted_query_len,
				      TDSPARAMINFO *params, size_t *out_len);
char *tds7_build_param_def_from_params(TDSSOCKET *tds, const char *query, size_t query_len, TDSPARAMINFO *params,
				       size_t *out_len);
void tds7_put_query_params(TDSSOCKET *tds, const char *query, size_t query_len);
void tds7_put_params_definition(TDSSOCKET *tds, const char *param_definition, size_t param_length);

/* parameter declarations and wire encoding */
#define TDS_PUT_DATA_WITH_NAME 1
#define TDS_PUT_DATA_AT_PREFIX 2
int tds_get_column_declaration(TDSSOCKET *tds, TDSCOLUMN *curcol, char *out);
size_t tds_fix_column_size(TDSSOCKET *tds, TDSCOLUMN *curcol);
int tds_put_data_info(TDSSOCKET *tds, TDSCOLUMN *curcol, int flags);
int tds_put_data_info_length(TDSSOCKET *tds, TDSCOLUMN *curcol, int flags);
int tds_put_data(TDSSOCKET *tds, TDSCOLUMN *curcol);
void tds_put_params(TDSSOCKET *tds, TDSPARAMINFO *info, int flags);

/* prepared statements */
#define DYNAMIC_OP_PREPARE 1
#define DYNAMIC_OP_EXECUTE 2
#define DYNAMIC_OP_DEALLOC 4
#define DYNAMIC_OP_EXEC_IMMEDIATE 8
int tds_submit_prepare(TDSSOCKET *tds, const char *query, const char *id, TDSDYNAMIC **dyn_out,
		       TDSPARAMINFO *params);
int tds8_submit_prepexec(TDSSOCKET *tds, const char *query, const char *id, TDSDYNAMIC **dyn_out,
			 TDSPARAMINFO *params);
int tds_submit_execdirect(TDSSOCKET *tds, const char *query, TDSPARAMINFO *params);
int tds_submit_execute(TDSSOCKET *tds, TDSDYNAMIC *dyn);
void tds7_send_execute(TDSSOCKET *tds, TDSDYNAMIC *dyn);
int tds_needs_unprepare(TDSSOCKET *tds, TDSDYNAMIC *dyn);
int tds_submit_unprepare(TDSSOCKET *tds, TDSDYNAMIC *dyn);

/* procedure calls */
int tds_submit_rpc(TDSSOCKET *tds, const char *rpc_name, TDSPARAMINFO *params);
int tds_send_emulated_rpc(TDSSOCKET *tds, const char *rpc_name, TDSPARAMINFO *params);

/* cursors */
typedef enum tds_cursor_fetch {
	TDS_CURSOR_FETCH_NEXT = 1,
	TDS_CURSOR_FETCH_PREV = 2,
	TDS_CURSOR_FETCH_FIRST = 3,
	TDS_CURSOR_FETCH_LAST = 4,
	TDS_CURSOR_FETCH_ABSOLUTE = 5,
	TDS_CURSOR_FETCH_RELATIVE = 6
} TDS_CURSOR_FETCH;

typedef enum tds_cursor_operation {
	TDS_CURSOR_POSITION = 0,
	TDS_CURSOR_UPDATE = 1,
	TDS_CURSOR_DELETE = 2,
	TDS_CURSOR_INSERT = 4
} TDS_CURSOR_OPERATION;

int tds_cursor_declare(TDSSOCKET *tds, TDSCURSOR *cursor, TDSPARAMINFO *params, int *something_to_send);
int tds_cursor_open(TDSSOCKET *tds, TDSCURSOR *cursor, TDSPARAMINFO *params, int *something_to_send);
int tds_cursor_setrows(TDSSOCKET *tds, TDSCURSOR *cursor, int *something_to_send);
int tds_cursor_fetch(TDSSOCKET *tds, TDSCURSOR *cursor, TDS_CURSOR_FETCH fetch_type, TDS_INT i_row);
int tds_cursor_get_cursor_info(TDSSOCKET *tds, TDSCURSOR *cursor, TDS_UINT *prow_number, TDS_UINT *prow_count);
int tds_cursor_setname(TDSSOCKET *tds, TDSCURSOR *cursor);
int tds_cursor_update(TDSSOCKET *tds, TDSCURSOR *cursor, TDS_CURSOR_OPERATION op, TDS_INT i_row,
		      TDSPARAMINFO *params);
int tds_cursor_close(TDSSOCKET *tds, TDSCURSOR *cursor);
int tds_cursor_dealloc(TDSSOCKET *tds, TDSCURSOR *cursor);
void tds_set_cur_cursor(TDSSOCKET *tds, TDSCURSOR *cursor);
/* fetch_code is the TDS 7 code (2 next, 4 previous, 1 first, 8 last, 0x10 absolute, 0x20 relative) */
void tds7_put_cursor_fetch(TDSSOCKET *tds, TDS_INT cursor_id, TDS_TINYINT fetch_code, TDS_INT i_row,
			   TDS_INT num_rows);

/* emulated execution and batched requests */
typedef enum tds_multiple_type {
	TDS_MULTIPLE_QUERY = 0,
	TDS_MULTIPLE_EXECUTE = 1,
	TDS_MULTIPLE_RPC = 2
} TDS_MULTIPLE_TYPE;

typedef struct tds_multiple {
	TDS_MULTIPLE_TYPE type;
	unsigned int flags;	/* 1: an item has been added */
} TDSMULTIPLE;

int tds_send_emulated_execute(TDSSOCKET *tds, const char *query, TDSPARAMINFO *params);
int tds_put_param_as_string(TDSSOCKET *tds, TDSPARAMINFO *params, int n);
void tds_quote_and_put(TDSSOCKET *tds, const char *s, const char *end);
int tds_multiple_init(TDSSOCKET *tds, TDSMULTIPLE *multiple, TDS_MULTIPLE_TYPE type);
int tds_multiple_query(TDSSOCKET *tds, TDSMULTIPLE *multiple, const char *query, TDSPARAMINFO *params);
int tds_multiple_execute(TDSSOCKET *tds, TDSMULTIPLE *multiple, TDSDYNAMIC *dyn);
int tds_multiple_done(TDSSOCKET *tds, TDSMULTIPLE *multiple);

/* option commands */
#ifdef TDS_OPT_INFO
#undef TDS_OPT_INFO	/* the reader's stand-in; the enumerator below has the same value */
#endif
typedef enum tds_option_cmd {
	TDS_OPT_SET = 1,
	TDS_OPT_DEFAULT = 2,
	TDS_OPT_LIST = 3,
	TDS_OPT_INFO = 4
} TDS_OPTION_CMD;

typedef enum tds_option {
	TDS_OPT_DATEFIRST = 1,
	TDS_OPT_TEXTSIZE = 2,
	TDS_OPT_STAT_TIME = 3,
	TDS_OPT_STAT_IO = 4,
	TDS_OPT_ROWCOUNT = 5,
	TDS_OPT_NATLANG = 6,
	TDS_OPT_DATEFORMAT = 7,
	TDS_OPT_ISOLATION = 8,
	TDS_OPT_AUTHON = 9,
	TDS_OPT_CHARSET = 10,
	TDS_OPT_SHOWPLAN = 13,
	TDS_OPT_NOEXEC = 14,
	TDS_OPT_ARITHIGNOREON = 15,
	TDS_OPT_ARITHABORTON = 17,
	TDS_OPT_PARSEONLY = 18,
	TDS_OPT_GETDATA = 20,
	TDS_OPT_NOCOUNT = 21,
	TDS_OPT_FORCEPLAN = 23,
	TDS_OPT_FORMATONLY = 24,
	TDS_OPT_CHAINXACTS = 25,
	TDS_OPT_CURCLOSEONXACT = 26,
	TDS_OPT_FIPSFLAG = 27,
	TDS_OPT_RESTREES = 28,
	TDS_OPT_IDENTITYON = 29,
	TDS_OPT_CURREAD = 30,
	TDS_OPT_CURWRITE = 31,
	TDS_OPT_IDENTITYOFF = 32,
	TDS_OPT_AUTHOFF = 33,
	TDS_OPT_ANSINULL = 34,
	TDS_OPT_QUOTED_IDENT = 35,
	TDS_OPT_ARITHIGNOREOFF = 36,
	TDS_OPT_ARITHABORTOFF = 37,
	TDS_OPT_TRUNCABORT = 38
} TDS_OPTION;

typedef union tds_option_arg {
	TDS_TINYINT ti;
	TDS_INT i;
	TDS_CHAR *c;
} TDS_OPTION_ARG;

int tds_submit_optioncmd(TDSSOCKET *tds, TDS_OPTION_CMD command, TDS_OPTION option, TDS_OPTION_ARG *param,
			 TDS_INT param_size);

/* ==== section: configuration and locale ==== */

#include <cstdio>

/* Callback of the INI-style reader: one key line of a wanted section. */
typedef void (*TDSCONFPARSE)(const char *option, const char *value, void *param);

typedef struct tds_compiletime_settings {
	const char *velquin_version;
	const char *sysconfdir;
	const char *last_update;
	int msdblib;
	int sybase_compat;
	int threadsafe;
	int libiconv;
	const char *tdsver;
	int iodbc;
	int unixodbc;
} TDS_COMPILETIME_SETTINGS;

TDSCONNECTION *tds_read_config_info(TDSSOCKET *tds, TDSLOGIN *login, TDSLOCALE *locale);
int tds_read_conf_section(FILE *in, const char *section, TDSCONFPARSE tds_conf_parse, void *param);
/* how many sections named `section` the file has from its current position on, read as above */
int tds_count_conf_sections(FILE *in, const char *section);
void tds_parse_conf_section(const char *option, const char *value, void *param);
int tds_read_conf_file(TDSCONNECTION *connection, const char *server);
void tds_fix_connection(TDSCONNECTION *connection);
int tds_config_boolean(const char *value);
TDS_USMALLINT tds_config_verstr(const char *tdsver, TDSCONNECTION *connection);
int tds_set_interfaces_file_loc(const char *interf);
int tds_default_port(int major, int minor);
const TDS_COMPILETIME_SETTINGS *tds_get_compiletime_settings(void);
/* Dotted IPv4 text of a host name or address into ip (17 bytes); 1 found, 0 not. */
int tds_lookup_host(const char *servername, char *ip);

TDSLOCALE *tds_get_locale(void);

/* ==== section: login (setters, login records, connecting) ==== */

void tds_set_version(TDSLOGIN *tds_login, TDS_TINYINT major_ver, TDS_TINYINT minor_ver);
void tds_set_packet(TDSLOGIN *tds_login, int packet_size);
void tds_set_port(TDSLOGIN *tds_login, int port);
void tds_set_passwd(TDSLOGIN *tds_login, const char *password);
void tds_set_bulk(TDSLOGIN *tds_login, TDS_TINYINT enabled);
void tds_set_user(TDSLOGIN *tds_login, const char *username);
void tds_set_host(TDSLOGIN *tds_login, const char *hostname);
void tds_set_app(TDSLOGIN *tds_login, const char *application);
void tds_set_server(TDSLOGIN *tds_login, const char *server);
void tds_set_library(TDSLOGIN *tds_login, const char *library);
void tds_set_client_charset(TDSLOGIN *tds_login, const char *charset);
void tds_set_language(TDSLOGIN *tds_login, const char *language);
void tds_set_database_name(TDSLOGIN *tds_login, const char *dbname);
void tds_set_capabilities(TDSLOGIN *tds_login, const unsigned char *capabilities, int size);

/* TDS_SUCCEED, TDS_FAIL (logged in, set-up request failed) or the TDSERRNO of the failure */
int tds_connect_and_login(TDSSOCKET *tds, TDSCONNECTION *connection);
int tds_send_login(TDSSOCKET *tds, TDSCONNECTION *connection);
int tds7_send_login(TDSSOCKET *tds, TDSCONNECTION *connection);
unsigned char *tds7_crypt_pass(const unsigned char *clear_pass, size_t len, unsigned char *crypt_pass);

/* pre-login exchange and TLS for TDS 7.1 and later */
int tds8_do_login(TDSSOCKET *tds, TDSCONNECTION *connection);
/* 1 when TLS is in force on the socket (tls_session set), 0 when starting it failed */
int tds_ssl_init(TDSSOCKET *tds);
/* drops the socket's TLS object without a closing exchange; the connection goes on in clear */
void tds_ssl_deinit(TDSSOCKET *tds);

/* ==== section: authentication (ntlm, kerberos) ==== */

struct tds_authentication {
	unsigned char *packet;
	int packet_len;
	int (*free)(TDSSOCKET *tds, TDSAUTHENTICATION *auth);
	int (*handle_next)(TDSSOCKET *tds, TDSAUTHENTICATION *auth, size_t len);
	/* 1 when the exchange is complete enough for a login acknowledgement to count; NULL for
	 * an exchange that has nothing left to prove (NTLM) */
	int (*established)(TDSSOCKET *tds, TDSAUTHENTICATION *auth);
};

/*
 * NTLM, for a user name of the form DOMAIN\user: the record's first packet is the negotiate
 * message; NULL without connection settings, without a backslash or out of memory.
 */
TDSAUTHENTICATION *tds_ntlm_get_auth(TDSSOCKET *tds);
/* The source of the NTLM client nonces (OpenSSL's RAND_bytes); 1 when out holds len fresh
 * random bytes. Any other answer fails the login with nothing sent. */
extern int (*tds_ntlm_random)(unsigned char *out, int len);
/* reads a challenge token of len bytes and sends the authenticate message: 1 sent, else 0 */
int tds_ntlm_handle_next(TDSSOCKET *tds, TDSAUTHENTICATION *auth, size_t len);
int tds_ntlm_free(TDSSOCKET *tds, TDSAUTHENTICATION *auth);

/*
 * Kerberos through GSSAPI, for an empty user name: the record's first packet is the first
 * token of the security context; NULL on any failure (no credentials, unknown principal).
 */
TDSAUTHENTICATION *tds_gss_get_auth(TDSSOCKET *tds);
int tds_gss_handle_next(TDSSOCKET *tds, TDSAUTHENTICATION *auth, size_t len);
int tds_gss_free(TDSSOCKET *tds, TDSAUTHENTICATION *auth);

/* ==== section: instance lookup ==== */

/* TCP port (1..65535) of a named instance on a dotted IPv4 address; 0 when not learnt */
int tds7_get_instance_port(const char *ip_addr, const char *instance);
/* lists every instance the host announces on output (may be NULL); 0, or -1 when no answer came */
int tds7_get_instance_ports(FILE *output, const char *ip_addr);
/* the two answers' readers, for one datagram of len bytes with answer[len] == 0 */
int tds7_parse_instance_port(char *answer, size_t len, const char *instance);
int tds7_parse_instance_ports(FILE *output, char *answer, size_t len);

#endif /* TDS_H */
