// A host's test suite starts its own simulated instrument with testcontainers (npm, v11), talks
// to it over TCP as to a serial-to-Ethernet converter, and steers it over HTTP control.
// Run: node instrument.mjs (with TESTCONTAINERS_RYUK_DISABLED=true where no helper image can be
// pulled; DOCKER_HOST names podman's socket when podman serves the Docker API).
import { randomBytes } from "node:crypto";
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

// HTTP control listens on all of the container's addresses, so it takes a token: a fresh one a
// run, in a file of root's that only the group the simulator runs with (0 here) may read.
const token = randomBytes(24).toString("hex");
const instrument = await new GenericContainer("zqk3907-sim:0.1.0")
  .withUser("10001:0")
  .withCopyContentToContainer([{ content: `${token}\n`, target: "/tmp/control-token", mode: 0o440 }])
  .withCommand(["--tcp", "0.0.0.0:5000", "--control-http", "0.0.0.0:8080",
                "--control-token-file", "/tmp/control-token"])
  .withExposedPorts(5000, 8080)
  // Ready once the port is open; asking the line itself would take it for a moment.
  .withWaitStrategy(Wait.forHttp("/readyz", 8080))
  .start();
try {
  const host = instrument.getHost();
  const port = instrument.getMappedPort(5000);
  const control = `http://${host}:${instrument.getMappedPort(8080)}/`;
  console.log(await ask(host, port, "n")); // ZQK 3907 (ver.10.14)
  // Steer it as a test does.
  const set = await fetch(control + "ctl", {
    method: "POST",
    headers: { Authorization: `Bearer ${token}` },
    body: "set Reading1 0.1234E+3",
  });
  if (set.status !== 200) throw new Error(`POST /ctl: ${set.status} ${await set.text()}`);
  console.log(await ask(host, port, "R")); // 0.1234E+3
} finally {
  await instrument.stop();
}
