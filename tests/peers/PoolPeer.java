// A jTDS client for the pool's tests: runs each query given and prints the first column of
// every row, one per line. Exit status 1 with the exception on standard error on failure.
//
// java -cp jtds.jar:. PoolPeer URL USER PASSWORD QUERY...

import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.Statement;

public class PoolPeer {
	public static void main(String[] args) {
		try {
			Class.forName("net.sourceforge.jtds.jdbc.Driver");
			try (Connection c = DriverManager.getConnection(args[0], args[1], args[2])) {
				for (int i = 3; i < args.length; ++i) {
					try (Statement st = c.createStatement()) {
						if (!st.execute(args[i]))
							continue;
						try (ResultSet rs = st.getResultSet()) {
							while (rs.next())
								System.out.println(rs.getString(1));
						}
					}
				}
			}
		} catch (Exception e) {
			e.printStackTrace();
			System.exit(1);
		}
	}
}
