import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.Statement;

/*
 * Reads every column of a result with getString, as an application would: PORT TDS PASSWORD
 * QUERY [TIMES]. Runs the query TIMES times (default 1) on one connection, printing rows, ms
 * from executeQuery to the last row and characters read for each run; the later runs show
 * the driver once the JVM has compiled it.
 */
public class JtdsRead {
    public static void main(String[] args) throws Exception {
        Class.forName("net.sourceforge.jtds.jdbc.Driver");
        String url = "jdbc:jtds:sqlserver://127.0.0.1:" + args[0] + ";TDS=" + args[1];
        int times = args.length > 4 ? Integer.parseInt(args[4]) : 1;
        try (Connection c = DriverManager.getConnection(url, "sa", args[2]);
             Statement st = c.createStatement()) {
            for (int run = 0; run < times; ++run) {
                long start = System.nanoTime();
                long rows = 0, chars = 0;
                try (ResultSet rs = st.executeQuery(args[3])) {
                    int n = rs.getMetaData().getColumnCount();
                    while (rs.next()) {
                        for (int i = 1; i <= n; ++i) {
                            String v = rs.getString(i);
                            if (v != null)
                                chars += v.length();
                        }
                        ++rows;
                    }
                }
                long ms = (System.nanoTime() - start) / 1000000;
                System.out.println(rows + " " + ms + " " + chars);
            }
        }
    }
}
