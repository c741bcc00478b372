// The smallest server a Velarix connector links to: Socket.IO (long polling), the status
// endpoint and the device list. Run: npm install socket.io@4 && node minimal_server.js
// (PORT=3001 node minimal_server.js for another port; PORT=0 takes any free one).
"use strict";
const http = require("http");
const { Server } = require("socket.io");

// What the connector registers with and uses for commands that name a device by "id".
const devices = [{ id: "tira-1", url: "192.168.1.50" }];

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
    // One command per registration, to see a result come back (an error when no WLED answers there).
    socket.emit("connector-command", { requestId: `estado-${Date.now()}`, action: "wled_get_state", deviceId: "tira-1" });
  });
  socket.on("connector-result", (result) => console.log("connector-result " + JSON.stringify(result)));
  socket.on("disconnect", (reason) => console.log("disconnect " + reason));
});

httpServer.listen(Number(process.env.PORT ?? 3000), () => {
  console.log(`listening on port ${httpServer.address().port}`);
});
