// Loads the example flow into a real Node-RED runtime (with its dashboard) connected to the
// test's broker, presses each of its motion buttons and sets the seconds, the camera and
// the headlight as the dashboard would, and prints what its displays showed, as JSON.
//   FLOW=examples/node-red-flow.json BROKER_PORT=N node run_flow.js
// Exit status 0 once every display has shown the vehicle's answer; 1 otherwise.
"use strict";

const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const express = require("express");
const RED = require("node-red");

const flowPath = process.env.FLOW;
const brokerPort = process.env.BROKER_PORT;
const deadline = Date.now() + 60000;

function fail(message) {
    console.error("run_flow: " + message);
    process.exit(1);
}

async function until(condition, what) {
    while (!condition()) {
        if (Date.now() > deadline) fail("timed out waiting for " + what);
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

async function main() {
    const flow = JSON.parse(fs.readFileSync(flowPath, "utf8"));
    const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "k47c1-node-red-"));
    // The same flow, on the test's broker instead of the board's.
    const broker = flow.find((node) => node.type === "mqtt-broker");
    broker.broker = "127.0.0.1";
    broker.port = String(brokerPort);
    fs.writeFileSync(path.join(userDir, "flows.json"), JSON.stringify(flow));

    const app = express();
    const server = http.createServer(app);
    const settings = {
        userDir,
        flowFile: "flows.json",
        httpAdminRoot: "/red",
        httpNodeRoot: "/",
        ui: { path: "ui" },
        logging: { console: { level: "error" } },
        editorTheme: { tours: false },
    };
    RED.init(server, settings);
    app.use(settings.httpAdminRoot, RED.httpAdmin);
    app.use(settings.httpNodeRoot, RED.httpNode);
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    await RED.start();

    // Every node of the flow runs: none is of a type that this Node-RED lacks.
    await until(() => flow.every((node) => node.type === "tab" || RED.nodes.getNode(node.id)),
                "every node of the flow to start");
    const brokerNode = RED.nodes.getNode(broker.id);
    await until(() => brokerNode.connected, "the connection to the broker");

    const shown = {};
    for (const node of flow.filter((node) => node.type === "ui_text" || node.type === "ui_gauge")) {
        shown[node.name] = [];
        RED.nodes.getNode(node.id).on("input", (msg) => shown[node.name].push(msg.payload));
    }
    // The retained state and status come once the flow has subscribed.
    await until(() => shown.Controller.length > 0 && shown.Bridge.length > 0,
                "the retained state and status");

    // What the dashboard sends: each widget's topic and value into the node it is wired to.
    const widgets = flow.filter((node) => node.type.startsWith("ui_") && node.wires && node.wires.length);
    const command = RED.nodes.getNode(widgets[0].wires[0][0]);
    const press = (topic, payload) => command.receive({ topic, payload });
    press("seconds", 0.5);
    for (const button of widgets.filter((node) => node.type === "ui_button")) {
        press(button.topic, button.payload);
    }
    press("camera", flow.find((node) => node.type === "ui_dropdown").options[1].value);
    press("headlight", 2);

    await until(() => shown["Last command"].some((text) => text === "xxxxxxxxxxxxx2 done") &&
                      shown.Controller[shown.Controller.length - 1] === "Free",
                "the last command's result on the dashboard");
    console.log(JSON.stringify(shown));
    await RED.stop();
    server.close();
    fs.rmSync(userDir, { recursive: true, force: true });
    process.exit(0);
}

main().catch((error) => fail(error.stack || String(error)));
