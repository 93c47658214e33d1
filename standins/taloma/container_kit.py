"""Stand-in for the platform SDK's Docker helpers."""
import subprocess


def pull_docker_image(image):
    """Starts `docker pull` and returns its process (both outputs on pipes, as bytes)."""
    return subprocess.Popen(["docker", "pull", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
