// A host's test suite starts its own simulated instrument with testcontainers (npm, v11) and
// talks to it over TCP as to a serial-to-Ethernet converter.
// Run: node instrument.mjs (with TESTCONTAINERS_RYUK_DISABLED=true where no helper image can be
// pulled; DOCKER_HOST names podman's socket when podman serves the Docker API).
import net from "node:net";
import { GenericContainer, Wait } from "testcontainers";

// Sends one line and resolves with the first reply line, without its CR LF.
function ask(host, port, line) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, host, () => socket.write(line + "\n"));
    let got = "";
    socket.setTimeout(5000, () => socket.destroy(new Error(`no reply to ${line}`)));
    socket.on("data", (data) => {
      got += data;
      if (got.includes("\r\n")) {
        socket.end();
        resolve(got.slice(0, got.indexOf("\r\n")));
      }
    });
    socket.on("error", reject);
  });
}

const instrument = await new GenericContainer("zqk3907-sim:0.1.0")
  .withExposedPorts(5000)
  // Ready when it says so: a probe on the port would take the line for a moment.
  .withWaitStrategy(Wait.forLogMessage(/^# open /m))
  .start();
try {
  const host = instrument.getHost();
  const port = instrument.getMappedPort(5000);
  console.log(await ask(host, port, "n")); // ZQK 3907 (ver.10.14)
  // Steer it as a test does, through its control socket.
  const ctl = ["zqk3907-sim", "ctl", "/tmp/zqk.ctl", "set", "Reading1", "0.1234E+3"];
  const set = await instrument.exec(ctl);
  if (set.exitCode !== 0) throw new Error(`ctl: ${set.output}`);
  console.log(await ask(host, port, "R")); // 0.1234E+3
} finally {
  await instrument.stop();
}
