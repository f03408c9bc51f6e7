"""The live viewer: a scene of the demo simulated and rendered by the demo's own code, shown
in a browser as it runs.

    python -m quorix_engine.view --scene dam_break --size 1280x720

The server (aiohttp) serves one page and a WebSocket; see server.py for how frames are paced
and run.py for the simulation process.
"""
