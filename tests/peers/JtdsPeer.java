/*
 * jTDS against the test server: java JtdsPeer PORT USER PASSWORD TDS
 * where TDS is 4.2, 5.0, 7.0 or 8.0. Prints one line per failed check and exits 1 if any.
 */

import java.math.BigDecimal;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.ResultSetMetaData;
import java.sql.SQLException;
import java.sql.SQLWarning;
import java.sql.Statement;
import java.sql.Timestamp;
import java.sql.Types;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;

public class JtdsPeer {
	static int failures = 0;

	static void check(boolean ok, String what) {
		if (!ok) {
			failures++;
			System.out.println("FAIL: " + what);
		}
	}

	static void same(Object want, Object got, String what) {
		boolean eq = want instanceof byte[] && got instanceof byte[] ? Arrays.equals((byte[]) want, (byte[]) got)
				: want instanceof BigDecimal && got instanceof BigDecimal ? want.equals(got)
				: Objects.equals(want, got);
		check(eq, what + ": want " + show(want) + ", got " + show(got));
	}

	static String show(Object v) {
		if (v instanceof byte[]) {
			byte[] b = (byte[]) v;
			StringBuilder s = new StringBuilder("0x");
			for (int i = 0; i < b.length && i < 40; i++)
				s.append(String.format("%02X", b[i] & 0xff));
			if (b.length > 40)
				s.append("... (").append(b.length).append(" bytes)");
			return s.toString();
		}
		if (v instanceof String && ((String) v).length() > 60)
			return "'" + ((String) v).substring(0, 60) + "...' (" + ((String) v).length() + " chars)";
		return v == null ? "NULL" : v.getClass().getSimpleName() + " '" + v + "'";
	}

	static String repeat(String s, int n) {
		StringBuilder b = new StringBuilder();
		for (int i = 0; i < n; i++)
			b.append(s);
		return b.toString();
	}

	static byte[] bytes(int n, int first, int step) {
		byte[] b = new byte[n];
		for (int i = 0; i < n; i++)
			b[i] = (byte) (first + i * step);
		return b;
	}

	static String hex(byte[] b) {
		StringBuilder s = new StringBuilder("0x");
		for (byte x : b)
			s.append(String.format("%02X", x & 0xff));
		return s.toString();
	}

	static String quote(String s) {
		return "'" + s.replace("'", "''") + "'";
	}

	/* one column: its declaration, the JDBC type it must come back as, and per row the SQL literal and the value read back */
	static final class Col {
		final String name, decl;
		final int jdbcType;
		final List<String> literals = new ArrayList<>();
		final List<Object> values = new ArrayList<>();

		Col(String name, String decl, int jdbcType) {
			this.name = name;
			this.decl = decl;
			this.jdbcType = jdbcType;
		}

		Col row(String literal, Object value) {
			literals.add(literal);
			values.add(value);
			return this;
		}
	}

	static Object read(ResultSet rs, Col c) throws SQLException {
		Object v;
		switch (c.jdbcType) {
		case Types.TINYINT: case Types.SMALLINT: case Types.INTEGER: v = rs.getInt(c.name); break;
		case Types.BIGINT: v = rs.getLong(c.name); break;
		case Types.REAL: v = rs.getFloat(c.name); break;
		case Types.DOUBLE: v = rs.getDouble(c.name); break;
		case Types.DECIMAL: case Types.NUMERIC: v = rs.getBigDecimal(c.name); break;
		case Types.VARCHAR:
			v = c.decl.startsWith("numeric") || c.decl.startsWith("decimal") ? rs.getBigDecimal(c.name) : rs.getString(c.name);
			break;
		case Types.BIT: v = rs.getBoolean(c.name); break;
		case Types.TIMESTAMP: v = rs.getTimestamp(c.name); break;
		case Types.BINARY: case Types.VARBINARY: case Types.BLOB: v = rs.getBytes(c.name); break;
		default: v = rs.getString(c.name); break;
		}
		return rs.wasNull() ? null : v;
	}

	static List<Col> columns(String tds) {
		boolean v7 = tds.startsWith("7") || tds.startsWith("8");
		// TDS 4.2 has no decimal type: decimals come as their text
		int numeric = tds.equals("4.2") ? Types.VARCHAR : Types.NUMERIC;
		List<Col> cols = new ArrayList<>();
		cols.add(new Col("c_tinyint", "tinyint", Types.TINYINT).row("0", 0).row("255", 255));
		cols.add(new Col("c_smallint", "smallint", Types.SMALLINT).row("-32768", -32768).row("32767", 32767));
		cols.add(new Col("c_int", "int", Types.INTEGER).row("-2147483648", Integer.MIN_VALUE).row("2147483647", Integer.MAX_VALUE));
		cols.add(new Col("c_bigint", "bigint", Types.BIGINT)
				.row("-9223372036854775808", Long.MIN_VALUE).row("9223372036854775807", Long.MAX_VALUE));
		cols.add(new Col("c_real", "real", Types.REAL)
				.row("-3.4028234663852886E38", -Float.MAX_VALUE).row("1.1754943508222875E-38", Float.MIN_NORMAL));
		cols.add(new Col("c_float", "float", Types.DOUBLE)
				.row("-1.7976931348623157E308", -Double.MAX_VALUE).row("2.2250738585072014E-308", Double.MIN_NORMAL));
		cols.add(new Col("c_money", "money", Types.DECIMAL)
				.row("-922337203685477.5808", new BigDecimal("-922337203685477.5808"))
				.row("922337203685477.5807", new BigDecimal("922337203685477.5807")));
		cols.add(new Col("c_smallmoney", "smallmoney", Types.DECIMAL)
				.row("-214748.3648", new BigDecimal("-214748.3648")).row("214748.3647", new BigDecimal("214748.3647")));
		cols.add(new Col("c_numeric", "numeric(38,4)", numeric)
				.row("-9999999999999999999999999999999999.9999", new BigDecimal("-9999999999999999999999999999999999.9999"))
				.row("0.0001", new BigDecimal("0.0001")));
		// decimal goes out as the numeric type, as its synonym
		cols.add(new Col("c_decimal", "decimal(5,2)", numeric)
				.row("-999.99", new BigDecimal("-999.99")).row("999.99", new BigDecimal("999.99")));
		cols.add(new Col("c_bit", "bit", Types.BIT).row("0", false).row("1", true));
		cols.add(new Col("c_char", "char(10)", Types.CHAR).row("'a'", "a         ").row("'0123456789'", "0123456789"));
		String longv = repeat("v", 255);
		cols.add(new Col("c_varchar", "varchar(255)", Types.VARCHAR)
				.row("''", "").row(quote(" it's " + longv.substring(6)), " it's " + longv.substring(6)));
		if (v7) {
			String greek = "\u03a9\u03bc\u03ad\u03b3\u03b1 \u20ac \u00e9";
			cols.add(new Col("c_nchar", "nchar(10)", Types.CHAR).row("N" + quote(greek), greek + " ").row("N'x'", "x         "));
			String wide = repeat("\u4e2d", 4000);
			cols.add(new Col("c_nvarchar", "nvarchar(4000)", Types.VARCHAR).row("N''", "").row("N" + quote(wide), wide));
		}
		String text = repeat("0123456789abcdef", 1300);	/* longer than several packets */
		cols.add(new Col("c_text", "text", Types.CLOB).row("'t'", "t").row(quote(text), text));
		byte[] image = bytes(9000, 0, 7);
		cols.add(new Col("c_image", "image", Types.BLOB).row("0x00", new byte[] {0}).row(hex(image), image));
		cols.add(new Col("c_binary", "binary(4)", Types.BINARY)
				.row("0x00", new byte[] {0, 0, 0, 0}).row("0xFFFFFFFF", new byte[] {-1, -1, -1, -1}));
		byte[] vb = bytes(255, 0xff, -1);
		cols.add(new Col("c_varbinary", "varbinary(255)", Types.VARBINARY).row("0x00", new byte[] {0}).row(hex(vb), vb));
		cols.add(new Col("c_datetime", "datetime", Types.TIMESTAMP)
				.row("'1753-01-01 00:00:00.000'", Timestamp.valueOf("1753-01-01 00:00:00.0"))
				.row("'9999-12-31 23:59:59.997'", Timestamp.valueOf("9999-12-31 23:59:59.997")));
		cols.add(new Col("c_smalldatetime", "smalldatetime", Types.TIMESTAMP)
				.row("'1900-01-01 00:00'", Timestamp.valueOf("1900-01-01 00:00:00.0"))
				.row("'2079-06-06 23:59'", Timestamp.valueOf("2079-06-06 23:59:00.0")));
		// mixed bytes show the byte order of the three first groups
		String guid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
		cols.add(new Col("c_guid", "uniqueidentifier", Types.CHAR)
				.row("'00000000-0000-0000-0000-000000000000'", "00000000-0000-0000-0000-000000000000")
				.row(quote(guid), guid));
		return cols;
	}

	static void values(Connection c, String tds) throws SQLException {
		List<Col> cols = columns(tds);
		int rows = cols.get(0).literals.size();
		Statement st = c.createStatement();
		st.executeUpdate("drop table if exists edges");
		StringBuilder create = new StringBuilder("create table edges (id int");
		for (Col col : cols)
			create.append(", ").append(col.name).append(' ').append(col.decl).append(" null");
		st.executeUpdate(create.append(")").toString());
		for (int r = 0; r < rows; r++) {
			StringBuilder names = new StringBuilder("insert into edges (id"), vals = new StringBuilder(") values (" + r);
			for (Col col : cols) {
				names.append(", ").append(col.name);
				vals.append(", ").append(col.literals.get(r));
			}
			same(1, st.executeUpdate(names.append(vals).append(")").toString()), "rows inserted, row " + r);
		}
		same(1, st.executeUpdate("insert into edges (id) values (" + rows + ")"), "rows inserted, NULL row");

		ResultSet rs = st.executeQuery("select * from edges order by id");
		ResultSetMetaData md = rs.getMetaData();
		same(cols.size() + 1, md.getColumnCount(), "column count");
		for (int i = 0; i < cols.size() && i + 2 <= md.getColumnCount(); i++) {
			Col col = cols.get(i);
			same(col.name, md.getColumnName(i + 2), "column name");
			// uniqueidentifier is char(36) below TDS 7; jTDS reports the 7.x type as CHAR too
			same(col.jdbcType, md.getColumnType(i + 2), col.name + " JDBC type (" + md.getColumnTypeName(i + 2) + ")");
			// the 4.2 column format has no nullable flag
			if (!tds.equals("4.2"))
				check(md.isNullable(i + 2) == ResultSetMetaData.columnNullable, col.name + " nullable");
			if (col.jdbcType == Types.NUMERIC) {
				int p = Integer.parseInt(col.decl.replaceAll(".*\\((\\d+),.*", "$1"));
				int s = Integer.parseInt(col.decl.replaceAll(".*,(\\d+)\\).*", "$1"));
				same(p, md.getPrecision(i + 2), col.name + " precision");
				same(s, md.getScale(i + 2), col.name + " scale");
			}
		}
		for (int r = 0; r <= rows; r++) {
			if (!rs.next()) {
				check(false, "row " + r + " missing");
				return;
			}
			same(r, rs.getInt("id"), "id");
			for (Col col : cols)
				same(r < rows ? col.values.get(r) : null, read(rs, col), col.name + " row " + r);
		}
		check(!rs.next(), "no row after the last");
		rs.close();
		st.close();
	}

	static void messages(Connection c) throws SQLException {
		Statement st = c.createStatement();
		try {
			st.executeQuery("select * from no_such_table");
			check(false, "a query of a missing table succeeded");
		} catch (SQLException e) {
			same("no such table: no_such_table", e.getMessage(), "SQL error message");
			same(208, e.getErrorCode(), "SQL error number");
		}
		try {
			st.execute("raiserror('it broke', 16, 3)");
			check(false, "raiserror of severity 16 gave no exception");
		} catch (SQLException e) {
			same("it broke", e.getMessage(), "raiserror message");
			same(50000, e.getErrorCode(), "raiserror number");
		}
		st.execute("print 'printed text'");
		SQLWarning w = st.getWarnings();
		same("printed text", w == null ? null : w.getMessage(), "print as a warning");
		// the connection still works after the errors
		ResultSet rs = st.executeQuery("select 41 + 1 as answer, 'x' as letter");
		check(rs.next(), "a row after the errors");
		same(42, rs.getInt(1), "expression value");
		same("x", rs.getString(2), "text expression value");
		rs.close();
		st.close();
	}

	public static void main(String[] args) throws Exception {
		if (args.length != 4) {
			System.err.println("usage: JtdsPeer PORT USER PASSWORD TDS");
			System.exit(2);
		}
		String port = args[0], user = args[1], password = args[2], tds = args[3];
		boolean v7 = tds.startsWith("7") || tds.startsWith("8");
		String url = v7 ? "jdbc:jtds:sqlserver://127.0.0.1:" + port + ";TDS=" + tds
				: "jdbc:jtds:sybase://127.0.0.1:" + port + "/;TDS=" + tds;
		url += ";loginTimeout=20;socketTimeout=60";
		Class.forName("net.sourceforge.jtds.jdbc.Driver");

		try {
			DriverManager.getConnection(url, user, password + "-wrong").close();
			check(false, "a wrong password was accepted");
		} catch (SQLException e) {
			check(e.getMessage() != null && e.getMessage().startsWith("Login failed"),
					"wrong password refused with the server's message, got: " + e.getMessage());
		}

		try (Connection c = DriverManager.getConnection(url, user, password)) {
			values(c, tds);
			messages(c);
		} catch (SQLException e) {
			check(false, "unexpected SQLException " + e.getErrorCode() + ": " + e.getMessage());
			e.printStackTrace(System.out);
		}
		System.out.println(failures == 0 ? "jTDS " + tds + ": all checks passed" : "jTDS " + tds + ": " + failures + " failed");
		System.exit(failures == 0 ? 0 : 1);
	}
}
