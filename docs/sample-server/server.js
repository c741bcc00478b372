// A sample server for the Velarix connector: Socket.IO (long polling), the status endpoint and
// a device list holding the one device you name. At each registration it asks that device for
// its state through the connector and prints the result.
//   npm install && node server.js 192.168.1.50       (your WLED controller's address)
//   DEVICE_URL=http://wled-barra.local node server.js   (the same, from the environment)
//   PORT=3001 node server.js 192.168.1.50            (another port; PORT=0 takes any free one)
"use strict";
const http = require("http");
const { Server } = require("socket.io");

const deviceUrl = process.argv[2] ?? process.env.DEVICE_URL;
if (!deviceUrl) {
  console.error("usage: node server.js DEVICE_ADDRESS   (or DEVICE_URL=DEVICE_ADDRESS node server.js)");
  console.error("  DEVICE_ADDRESS: your WLED controller, e.g. 192.168.1.50 or http://wled-barra.local");
  process.exit(2);
}
// What the connector registers with and uses for commands that name a device by "id".
const devices = [{ id: "tira-1", url: deviceUrl }];

function sendJson(res, status, body) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
}

// Socket.IO answers /socket.io/ itself; every other request arrives here.
const httpServer = http.createServer((req, res) => {
  const path = new URL(req.url, "http://localhost").pathname;
  if (req.method === "GET" && path === "/api/system/status") sendJson(res, 200, { status: "ok" });
  else if (req.method === "GET" && path === "/perifericos/api/devices") sendJson(res, 200, { devices });
  else sendJson(res, 404, { error: "not found" });
});

// Polling must stay allowed: the connector never upgrades to WebSocket.
const io = new Server(httpServer, { transports: ["polling", "websocket"] });

io.on("connection", (socket) => {
  socket.on("register-connector", (record) => {
    const id = record && typeof record.instanceId === "string" ? record.instanceId : "?";
    const count = record && Array.isArray(record.devices) ? record.devices.length : 0;
    console.log(`register-connector ${id}: ${count} devices`);
    // One command per registration, to see a result come back ("ok":false when no WLED answers).
    socket.emit("connector-command", { requestId: `estado-${Date.now()}`, action: "wled_get_state", deviceId: "tira-1" });
  });
  socket.on("connector-result", (result) => console.log("connector-result " + JSON.stringify(result)));
  socket.on("disconnect", (reason) => console.log("disconnect " + reason));
});

httpServer.listen(Number(process.env.PORT ?? 3000), () => {
  console.log(`listening on port ${httpServer.address().port}, device tira-1 at ${deviceUrl}`);
});
