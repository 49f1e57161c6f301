// The options page: shows the allowed sites and lets the user add and remove their own.
import {addUserOrigin, presetOrigins, removeUserOrigin, userOrigins} from "./allowlist.js";

const presetList = document.getElementById("preset-list");
const userList = document.getElementById("user-list");
const status = document.getElementById("status");
const input = document.getElementById("origin");

function item(text) {
    const li = document.createElement("li");
    li.textContent = text;
    return li;
}

async function show() {
    presetList.replaceChildren(...(await presetOrigins()).map((origin) => {
        const li = item(origin);
        li.className = "preset";
        return li;
    }));
    userList.replaceChildren(...(await userOrigins()).map((origin) => {
        const li = item(origin + " ");
        const remove = document.createElement("button");
        remove.textContent = "Remove";
        remove.dataset.origin = origin;
        remove.addEventListener("click", async () => {
            await removeUserOrigin(origin);
            status.textContent = "Removed " + origin;
            await show();
        });
        li.append(remove);
        return li;
    }));
    document.body.dataset.ready = "yes";
}

document.getElementById("add-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const origin = await addUserOrigin(input.value);
    status.textContent = origin ? "Allowed " + origin : "Not a site address: " + input.value;
    if (origin) {
        input.value = "";
    }
    await show();
});

show();
