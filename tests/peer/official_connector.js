// The official socket.io-client as a connector, for the round-trip benchmark: polling only,
// answers every "connector-command" with a "connector-result" carrying its id.
//   node official_connector.js <server url>
// Ends when its stdin closes.
"use strict";

const { io } = require("socket.io-client");

const socket = io(process.argv[2], { transports: ["polling"] });
socket.on("connector-command", (command) => {
  socket.emit("connector-result", { requestId: command && command.requestId, ok: false, error: "accion desconocida", data: null, ts: Date.now() });
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
